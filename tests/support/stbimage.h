// stb_image, the reference PNG decoder of the page tests, as its declarations; its code is built
// once in stbimage.cpp.
#pragma once

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>
