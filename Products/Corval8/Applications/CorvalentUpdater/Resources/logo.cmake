# Logos of the About box and the header (stand-ins drawn at build time).
set(logo_dir ${ORRERY_UPDATER_RESOURCE_DIR})
orrery_updater_stand_in_image(${logo_dir}/CorvalentLogomedium.png 780 188 corvalent)
orrery_updater_stand_in_image(${logo_dir}/CorvalentLogosmall.png 400 96 corvalent)
orrery_updater_stand_in_image(${logo_dir}/VeskLogo.png 160 66 VESK)
list(APPEND ORRERY_UPDATER_RESOURCES
  CorvalentLogomedium_png ${logo_dir}/CorvalentLogomedium.png
  CorvalentLogosmall_png ${logo_dir}/CorvalentLogosmall.png
  VeskLogo_png ${logo_dir}/VeskLogo.png)
