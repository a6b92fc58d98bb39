// The example's shared library.
#pragma once

#include <string>

// A greeting for name, made in libgreet.so.
__attribute__((visibility("default"))) std::string greeting(const std::string& name);
