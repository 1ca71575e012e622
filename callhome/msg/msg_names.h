// Deployment names that messages carry: the maker's web domain, under which
// every namespace and URI of the messages lies, and the backend collection
// host. Both are build settings (WOB_WEB_DOMAIN, WOB_COLLECTION_HOST).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The web domain as a URL base without a trailing slash ("http://..."). */
extern const char ch_maker_web_url[];
/* The call-home namespace base: ch_maker_web_url + "/2005/05/callhome/". */
extern const char ch_callhome_ns_base[];
/* The backend collection service's address. */
extern const char ch_collection_service_url[];

#ifdef __cplusplus
}
#endif
