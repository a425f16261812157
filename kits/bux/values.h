// All value objects at once.
#pragma once

#include "bux/code.h"
#include "bux/data.h"
#include "bux/guid.h"
#include "bux/null.h"
#include "bux/number.h"
#include "bux/pointer.h"
#include "bux/weak.h"
