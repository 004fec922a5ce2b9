#pragma once

// Everything a test of the window may need: the shared fixtures and the window drivers.
#include "windowdrivers.h"
