# The includes of the whole library against its layering, kept here beside
# the logger that the rule "library functions never log" concerns most.
add_test(NAME layering.includes
         COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/layering_check.sh" "${PROJECT_SOURCE_DIR}/lib")
