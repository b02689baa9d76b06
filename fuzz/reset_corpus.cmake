# Empties the fuzzers' working corpus directories: cmake -DWORK=<dir> -DTARGETS=a;b -P this
file(REMOVE_RECURSE ${WORK})
foreach(target IN LISTS TARGETS)
  file(MAKE_DIRECTORY ${WORK}/${target})
endforeach()
