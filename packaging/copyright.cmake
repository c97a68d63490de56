# Writes the package's copyright file: HEAD, then the licence text of each
# work that the page carries, read from its npm package under MODULES.
set(licences
  "Vazirmatn font" "@fontsource-variable/vazirmatn/LICENSE"
  "React, React DOM and Scheduler" "react/LICENSE")
file(READ ${HEAD} text)
list(LENGTH licences n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET licences ${i} title)
  list(GET licences ${j} file)
  if(NOT EXISTS "${MODULES}/${file}")
    message(FATAL_ERROR "the licence of ${title} is missing: ${MODULES}/${file}")
  endif()
  file(READ "${MODULES}/${file}" licence)
  string(APPEND text "\n\n${title}\n\n${licence}")
endforeach()
file(WRITE ${OUT} "${text}")
