# Writes OUTPUT in sha256sum's format (hash, two spaces, name) for FILES,
# named without their folder, so that `sha256sum -c` checks them from the
# folder holding them.
#   cmake -DOUTPUT=SHA256SUMS "-DFILES=a;b" -P sha256sums.cmake
set(lines "")
foreach(file IN LISTS FILES)
  file(SHA256 ${file} hash)
  get_filename_component(name ${file} NAME)
  string(APPEND lines "${hash}  ${name}\n")
endforeach()
file(WRITE ${OUTPUT} "${lines}")
