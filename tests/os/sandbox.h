// The shared test helpers under one include, for the tests that take them
// all from here.
#pragma once

#include "support/files.h"
#include "support/scoped_immutable.h"
#include "support/scoped_state.h"
#include "support/stream_capture.h"
#include "support/temp_folder.h"
