// Precompiled into every test executable: the library set plus GoogleTest and the standard
// headers that the tests use most.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "std_headers.h"
