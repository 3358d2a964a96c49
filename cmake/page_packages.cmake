# The page's npm packages come from frontend/package-lock.json. A fresh clone
# has none, and a changed lock file needs them installed again, so configure
# runs the same step as scripts/setup (scripts/page-packages: `npm ci` only
# when the lock file differs from the one installed) and stops with what to
# run when that fails. A change of the lock file configures again.
set(VELLORA_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/page-packages" RESULT_VARIABLE page_packages_result)
if(NOT page_packages_result EQUAL 0)
  message(FATAL_ERROR
    "The page's npm packages (frontend/node_modules) could not be installed. Run\n"
    "  ./scripts/setup\n"
    "or, with Node.js 20 and npm installed,\n"
    "  cd ${VELLORA_FRONTEND_DIR} && npm ci\n"
    "and configure again.")
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${VELLORA_FRONTEND_DIR}/package-lock.json")
