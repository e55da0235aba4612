#pragma once
// Symbols of the shared library that hosts may use; everything else stays hidden.
#define TAVRO_API __attribute__((visibility("default")))
