#pragma once

// Workflows: the model and its JSON form, validation and the migration of legacy custom
// commands, and the engine that runs a workflow. The store and the service build on these.

#include "workflow/engine.h"
#include "workflow/errors.h"
#include "workflow/json_form.h"
#include "common/record_reader.h"
#include "workflow/migration.h"
#include "workflow/model.h"
#include "workflow/validation.h"
