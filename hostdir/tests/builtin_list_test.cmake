# The deployment step that enciphers the built-in host list, run in script
# mode: a list that does not fit 160 bytes, or a malformed entry, stops it
# with a message that names the problem.
# SOURCE is the tree's root. The list comes '|'-separated (a ';' would split
# the test's arguments), and is split once the settings file has set its
# defaults, which leave a value given here as it is.
include(${SOURCE}/cmake/deployment.cmake)
string(REPLACE "|" ";" STB_BUILTIN_HOSTS "${STB_BUILTIN_HOSTS}")
set(CMAKE_CURRENT_BINARY_DIR ${WORK})
file(MAKE_DIRECTORY ${WORK})
hostdir_generate_deploy(${WORK}/hostdir_deploy.h ${WORK}/plain.h)
