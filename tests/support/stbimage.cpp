// stb_image's code. The file is third-party code built on its own, so that the sanitizer builds can
// leave out the one check it fails (tests/CMakeLists.txt).
#define STB_IMAGE_IMPLEMENTATION
#include "support/stbimage.h"
