# Product sources left out of the Windows compile, each with why (paths from the source root).
# The reason is the first error mingw-w64 gives for the file, or that the file has not been
# compiled clean for Windows yet (it was not reached when this list was last made). Taking a file
# off this list puts it into `make windows-compile`, which then fails on any error in it.
set(ZOLVA_WINDOWS_EXCLUDED)
# Not compiled clean: the first error.
#   the service check reads /proc (the Linux side of DESIGN section 7): O_DIRECTORY
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/client/client.cc)
#   the listener check reads the socket tables through the Linux socket headers: arpa/inet.h
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/client/listener_check.cc)
#   the tool's regular-file opening is POSIX (open without waiting): 'O_NONBLOCK' was not declared
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/utils/regular_file.cc)
#   'Join' was not declared in this scope; did you mean 'google::protobuf::Join'?
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/completion/completion.cc)
#   glob.h (POSIX) has no Windows counterpart in the C runtime
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/create/physical_drive.cc)
#   termios.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/edit/config.cc)
#   'O_NONBLOCK' was not declared in this scope
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvactl/cmd/edit/sed_key_file.cc)
#   the CUDA toolkit backend: built and checked by the Linux build where the toolkit is
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/gpu/cuda/cuda_runtime.cc)
#   the CUDA toolkit backend: built and checked by the Linux build where the toolkit is
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/gpu/cuda/runtime_header_check.cc)
#   the port check opens a socket through the Linux socket headers (netinet/in.h)
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/host/api_server.cc)
#   zlib.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/ondisk/meta_header.cc)
#   openssl/crypto.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/sed/opal_command.cc)
#   openssl/crypto.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/sed/opal_data.cc)
#   openssl/crypto.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/sed/opal_device.cc)
#   openssl/crypto.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/sed/opal_invoker.cc)
#   openssl/crypto.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/sed/opal_pwd_hash.cc)
#   sys/sysmacros.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/service/pd_checks.cc)
#   zlib.h: No such file or directory
list(APPEND ZOLVA_WINDOWS_EXCLUDED zolvaserver/service/diag_report.cc)
# Not compiled for Windows yet.
list(APPEND ZOLVA_WINDOWS_EXCLUDED
  zolvactl/cmd/edit/physical_drive.cc
  zolvactl/cmd/icreate/drive_group.cc
  zolvactl/cmd/icreate/physical_drive.cc
  zolvactl/cmd/icreate/prompt.cc
  zolvactl/cmd/icreate/virtual_drive.cc
  zolvactl/cmd/icreate/wizard.cc
  zolvactl/cmd/id_completion.cc
  zolvactl/cmd/list/drive_group.cc
  zolvactl/cmd/list/event.cc
  zolvactl/cmd/list/list.cc
  zolvactl/cmd/list/nvme_drive.cc
  zolvactl/cmd/list/physical_drive.cc
  zolvactl/cmd/list/virtual_drive.cc
  zolvactl/cmd/pending.cc
  zolvactl/cmd/replace/physical_drive.cc
  zolvactl/cmd/replace/replace.cc
  zolvactl/cmd/restore/restore.cc
  zolvactl/cmd/root/root.cc
  zolvactl/cmd/set/cc_words.cc
  zolvactl/cmd/set/set.cc
  zolvactl/cmd/start/start.cc
  zolvactl/cmd/stop/stop.cc
  zolvactl/cmd/update/mount_units.cc
  zolvactl/cmd/update/update.cc
  zolvactl/cmd/version/version.cc
  zolvactl/log/rotating_file.cc
  zolvactl/log/zvlog.cc
  zolvactl/lsan_suppressions.cc
  zolvactl/main.cc
  zolvactl/mdutil/md_config.cc
  zolvactl/mdutil/md_info.cc
  zolvactl/output/enum_names.cc
  zolvactl/output/errors.cc
  zolvactl/output/json_text.cc
  zolvactl/output/progress_dots.cc
  zolvactl/output/result.cc
  zolvactl/output/size_time_text.cc
  zolvactl/output/state_text.cc
  zolvactl/output/table.cc
  zolvactl/restore/config_choice.cc
  zolvactl/restore/config_file.cc
  zolvactl/restore/config_scan.cc
  zolvactl/restore/service_guard.cc
  zolvactl/restore/win_error.cc
  zolvactl/restore/windowslib.cc
  zolvactl/static_fmt.cc
  zolvactl/static_spdlog.cc
  zolvactl/utils/args.cc
  zolvactl/utils/attr_table.cc
  zolvactl/utils/byte_size.cc
  zolvactl/utils/event_l10n.cc
  zolvactl/utils/host_paths.cc
  zolvactl/utils/id_list.cc
  zolvactl/utils/numbers.cc
  zolvactl/utils/process.cc
  zolvactl/utils/settings.cc
  zolvactl/utils/terminal_guard.cc
  zolvactl/utils/text.cc
  zolvaserver/platform/cpu_sku.cc
  zolvaserver/platform/disk_enum.cc
  zolvaserver/platform/kernel_ioctl.cc
  zolvaserver/platform/nvme_bind.cc
  zolvaserver/platform/nvme_discovery.cc
  zolvaserver/platform/nvme_set_driver.cc
  zolvaserver/platform/pci_access.cc
  zolvaserver/platform/stdout_redirect.cc
  zolvaserver/platform/tcp_caller.cc
  zolvaserver/platform/w32_layouts.cc
)
