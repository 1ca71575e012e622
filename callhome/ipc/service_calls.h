// The service operations the request handlers call, from the areas that
// build them.
#pragma once

#include <wob/ch_backend.h>
#include <wob/ch_ds.h>
#include <wob/ch_em.h>
#include <wob/ch_start.h>

#include "db/mgr.h"
#include "service/mgr.h"
#include "em/core.h"
#include "notify/ondemand.h"
