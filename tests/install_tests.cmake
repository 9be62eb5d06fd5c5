# Tests of the installed tool: man page, `cmake --install`, the .deb, and docs that keep up with
# the program. Each works in its own folder under the build tree.
set(wsd_install_scripts ${CMAKE_CURRENT_LIST_DIR}/install)
set(wsd_install_work ${PROJECT_BINARY_DIR}/install-tests)
set(wsd_man_page ${PROJECT_SOURCE_DIR}/doc/wsd.1)

add_test(NAME man_page_lints_clean
         COMMAND ${wsd_install_scripts}/lint_man_page.sh ${wsd_man_page})

add_test(NAME install_runs_from_prefix
         COMMAND ${wsd_install_scripts}/check_install.sh ${PROJECT_BINARY_DIR}
                 ${wsd_install_work}/prefix "wsd ${PROJECT_VERSION}")

add_test(NAME deb_package_contents
         COMMAND ${wsd_install_scripts}/check_deb.sh ${PROJECT_BINARY_DIR}/CPackConfig.cmake
                 ${wsd_install_work}/deb ${PROJECT_VERSION} ${wsd_man_page})
# Skipped (77) where dpkg-dev is missing; `ctest -LE deb` leaves it out.
set_tests_properties(deb_package_contents PROPERTIES LABELS "install;deb" SKIP_RETURN_CODE 77)

add_test(NAME docs_list_every_option
         COMMAND ${wsd_install_scripts}/check_documented_options.sh $<TARGET_FILE:wsd>
                 ${wsd_man_page} ${PROJECT_SOURCE_DIR}/README.md
                 ${PROJECT_SOURCE_DIR}/completion/wsd)

set_tests_properties(man_page_lints_clean install_runs_from_prefix docs_list_every_option
                     PROPERTIES LABELS install)
set_tests_properties(man_page_lints_clean install_runs_from_prefix deb_package_contents
                     docs_list_every_option PROPERTIES TIMEOUT 300)
