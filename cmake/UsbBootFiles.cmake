# The files of the USB boot mode that the application embeds: the Raspberry
# Pi boot firmware for USB mass-storage boot (the second-stage boot code and
# start image of each chip family) and the data that the two tasks write to
# the boot volume. ORRERY_USB_BOOT_FILES names a folder with the real files:
#   bootcode.bin start.elf bootcode4.bin start4.elf   (the firmware)
#   config.txt scriptexecute.img                       (the updater boot files)
#   boot_partition.zip                                 (the whole boot partition)
# Without it small stand-ins are generated at build time: the firmware of its
# real sizes with filler contents, which no module would run.
set(ORRERY_USB_BOOT_FILES "" CACHE PATH
  "Folder with the USB boot firmware and boot files to embed; empty: generate stand-ins at build time")

set(ORRERY_USB_BOOT_STAND_IN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GenerateUsbBootStandIns.cmake)
set(ORRERY_USB_BOOT_FILE_NAMES
  bootcode.bin start.elf bootcode4.bin start4.elf config.txt scriptexecute.img boot_partition.zip)

# orrery_usb_boot_files(<out_var>): sets <out_var> to the resource name and
# file pairs, and defines the target `usb_boot_files` that makes the files.
function(orrery_usb_boot_files out_var)
  if(ORRERY_USB_BOOT_FILES)
    get_filename_component(folder ${ORRERY_USB_BOOT_FILES} ABSOLUTE)
    foreach(name ${ORRERY_USB_BOOT_FILE_NAMES})
      if(NOT EXISTS ${folder}/${name})
        message(FATAL_ERROR "ORRERY_USB_BOOT_FILES: ${folder}/${name} does not exist")
      endif()
    endforeach()
    add_custom_target(usb_boot_files)
  else()
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/usb-boot-stand-ins)
    set(outputs)
    foreach(name ${ORRERY_USB_BOOT_FILE_NAMES})
      list(APPEND outputs ${folder}/${name})
    endforeach()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -P ${ORRERY_USB_BOOT_STAND_IN_SCRIPT}
      DEPENDS ${ORRERY_USB_BOOT_STAND_IN_SCRIPT}
      COMMENT "Generating stand-ins for the USB boot firmware and boot files"
      VERBATIM)
    add_custom_target(usb_boot_files DEPENDS ${outputs})
  endif()
  set(${out_var}
    msd_bootcode_bin ${folder}/bootcode.bin
    msd_start_elf ${folder}/start.elf
    msd_bootcode4_bin ${folder}/bootcode4.bin
    msd_start4_elf ${folder}/start4.elf
    boot_config_txt ${folder}/config.txt
    scriptexecute_img ${folder}/scriptexecute.img
    boot_partition_zip ${folder}/boot_partition.zip
    PARENT_SCOPE)
endfunction()
