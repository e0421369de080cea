#pragma once
// A header of the file layer that reaches up into the launcher.
#include "launcher/role_dispatch.h"
