// Everything of the binding layer that a plug-in uses.
#pragma once

#include "editor_vcs_interface.h"
#include "file.h"
#include "host_api.h"
#include "output.h"
#include "registration.h"
#include "value_types.h"
