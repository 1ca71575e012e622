// What the manager layer, the document and the request call of the profile
// database, its addresses and subscriptions, the mandatory settings and the
// statistics. Every one REQUIRES: the database lock.
#pragma once

#include "address.h"
#include "db_stats.h"
#include "mandatory.h"
#include "profile.h"
#include "subscription.h"
