# Product sources left out of the Windows compile, each with why (paths from the source root).
set(ZOLVA_WINDOWS_EXCLUDED)
