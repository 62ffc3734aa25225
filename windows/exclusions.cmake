# Product sources left out of the Windows compile, each with why (paths from the source root).
# The reason is the first error mingw-w64 gives for the file. Taking a file off this list puts it
# into `make windows-compile`, which then fails on any error in it.
set(ZOLVA_WINDOWS_EXCLUDED)
# The tool's Linux side (DESIGN section 7: the service check over /proc, md arrays, mount units,
# the terminal and the child processes of a Linux program): POSIX or Linux headers by design.
#   the service check reads /proc: O_DIRECTORY
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/client/client.cc)
#   the tool's regular-file opening is POSIX (open without waiting): 'O_NONBLOCK' was not declared
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/regular_file.cc)
#   the drive names are found with glob(): glob.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/create/physical_drive.cc)
#   the key prompt turns echo off through the terminal: termios.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/edit/config.cc)
#   the wizard's prompt waits on the terminal: poll.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/icreate/prompt.cc)
#   mount units are Linux's: mntent.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/update/mount_units.cc)
#   the tool's entry tunes glibc: 'mallopt', 'M_ARENA_MAX', 'pthread_setattr_default_np'
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/main.cc)
#   md arrays are Linux's: '::flock' has not been declared, 'O_CLOEXEC' was not declared
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/mdutil/md_config.cc)
#   md arrays are Linux's: '::readlink' has not been declared
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/mdutil/md_info.cc)
#   /etc/zolva's configuration file is written the POSIX way: '::fchmod', 'O_DIRECTORY'
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/restore/config_file.cc)
#   child programs are started with posix_spawn: spawn.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/process.cc)
#   the terminal's echo is turned off through termios: termios.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/terminal_guard.cc)
#   the mount units' folders are made the POSIX way: too many arguments to function
#   'int mkdir(const char*)'
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/update/update.cc)
# The CUDA toolkit backend: built and checked by the Linux build where the toolkit is.
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/gpu/cuda/cuda_runtime.cc)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/gpu/cuda/runtime_header_check.cc)
