# The USB boot firmware and the boot files of the USB boot mode (the real ones
# named by ORRERY_USB_BOOT_FILES, or stand-ins generated at build time).
include(${PROJECT_SOURCE_DIR}/cmake/UsbBootFiles.cmake)
orrery_usb_boot_files(usb_boot_resources)
list(APPEND ORRERY_UPDATER_RESOURCES ${usb_boot_resources})
