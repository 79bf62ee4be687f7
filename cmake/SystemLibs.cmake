# zstd, LZ4 (frame format) and libdeflate (CRC-32) from the system's -dev
# packages. A missing header or library stops the configure step with the
# Debian package that provides it, not only the file that was not found.
function(tvn_find_system_library prefix header library package)
  find_path(${prefix}_INCLUDE_DIR ${header})
  find_library(${prefix}_LIBRARY NAMES ${library})
  if(NOT ${prefix}_INCLUDE_DIR OR NOT ${prefix}_LIBRARY)
    message(FATAL_ERROR
      "${header} or lib${library}.so not found: install the ${package} package "
      "(on Debian or Ubuntu: apt-get install ${package}).")
  endif()
endfunction()

tvn_find_system_library(ZSTD zstd.h zstd libzstd-dev)
tvn_find_system_library(LZ4 lz4frame.h lz4 liblz4-dev)
tvn_find_system_library(DEFLATE libdeflate.h deflate libdeflate-dev)
