#pragma once
// Old name of http/listener.hpp, kept until no file includes it.
#include "http/listener.hpp"
