# The kit's two pages, compiled in as plain text and served unchanged on its scheme.
zarn_embed(zarn_kit zarn_kit_settings_page ${CMAKE_SOURCE_DIR}/zarn-updater/pages/settings.html)
zarn_embed(zarn_kit zarn_kit_progress_page ${CMAKE_SOURCE_DIR}/zarn-updater/pages/progress.html)
