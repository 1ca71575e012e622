/* The secure object store: every public header of libzarvodov. */
#ifndef ZARVODOV_ZARVODOV_H
#define ZARVODOV_ZARVODOV_H

#include <zarvodov/dov_common.h>
#include <zarvodov/dov_config.h>
#include <zarvodov/dov_object.h>
#include <zarvodov/dov_platform.h>
#include <zarvodov/dov_record.h>
#include <zarvodov/dov_session.h>

#endif /* ZARVODOV_ZARVODOV_H */
