# Product sources left out of the Windows build, each with why (paths from the source root).
# Each is the Linux side of an interface whose Windows side (the same name ending in
# "_windows.cc", or named below) is built here instead. Taking a file off this list puts it into
# `make windows-compile`, which then fails on any error in it.
set(ZOLVA_WINDOWS_EXCLUDED)
# The tool's Linux side (DESIGN section 7).
#   the service check reads /proc (client/service_process_windows.cc: the process list)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/client/service_process.cc)
#   the tool's own connection handed to gRPC is POSIX (gRPC 1.51 makes a channel from a socket
#   there only; client/connection_windows.cc: gRPC dials after the listener and process checks)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/client/connection.cc)
#   the regular-file opening is POSIX (open without waiting; utils/regular_file_windows.cc)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/regular_file.cc)
#   the drive names are matched with glob() (utils/file_match_windows.cc: FindFirstFile)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/file_match.cc)
#   the prompts' terminal is termios and poll (utils/terminal_windows.cc: the console API), and
#   the terminal guard serves that Linux side alone
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/terminal.cc)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/terminal_guard.cc)
#   child programs are started with posix_spawn (utils/process_windows.cc: CreateProcess)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/process.cc)
#   the tool's start tunes glibc (process_tuning_windows.cc: nothing to tune)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/process_tuning.cc)
#   md arrays and their /etc configuration are Linux's (mdutil/md_windows.cc: none, and the
#   md calls refuse with "md arrays are not available on Windows")
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/mdutil/md_config.cc)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/mdutil/md_info.cc)
#   the restored configuration file is written the POSIX way into the simulated machine
#   (restore/config_file_windows.cc: CreateFile with a protected DACL, MoveFileEx)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/restore/config_file.cc)
#   systemd mount units are Linux's (cmd/update/update_windows.cc: `update mount_dependency`
#   refuses with "update mount_dependency is not available on Windows")
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/update/update.cc)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/update/mount_units.cc)
# The CUDA toolkit backend: built and checked by the Linux build where the toolkit is. Windows
# has the backend over the vendor's libraries loaded at run time (zolvaserver/gpu/dll).
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/gpu/cuda/cuda_runtime.cc)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/gpu/cuda/runtime_header_check.cc)
