#pragma once
// Old name of http/json_body.hpp, kept until no file includes it.
#include "http/json_body.hpp"
