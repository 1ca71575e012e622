/*
 * Joins the build's domain and host literals with fixed paths into C-linkage URL constants.
 */
#include "msg_names.h"

#define CH_WEB_URL "http://" WOB_WEB_DOMAIN

extern "C" {
const char ch_maker_web_url[] = CH_WEB_URL;
const char ch_callhome_ns_base[] = CH_WEB_URL "/2005/05/callhome/";
const char ch_collection_service_url[] = "http://" WOB_COLLECTION_HOST "/nekmpr/services/KmprService";
}
