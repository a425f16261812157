// Every term class, the binding table, the query context, the conversions and the kit's settings.
#pragma once

#include "reasoning/terms/atoms.h"
#include "reasoning/terms/bindings.h"
#include "reasoning/terms/compounds.h"
#include "reasoning/terms/context.h"
#include "reasoning/terms/conversions.h"
#include "reasoning/terms/globals.h"
#include "reasoning/terms/term.h"
#include "reasoning/terms/variables.h"
