/*
 * Policy service: match, action and target holders and their elements.
 *
 * A match holder lists the match criteria of a class map or an inline
 * class, an action holder the actions of a class, a target holder the
 * interfaces, zone pairs and VRFs a policy map applies to. The holders
 * inside operations come with their operation (qel_plc.h); standalone ones
 * serve filters and query results.
 *
 * Each element is appended by the call of its type, which hands out its
 * public record with the type's presets written into the zeroed payload;
 * the caller then fills the payload (host byte order). A shim walks the
 * holders, reads the payloads and writes each element's status. The
 * library never limits a holder's length, keeps the append order, and does
 * not check a payload against its type.
 *
 * A holder of a create or replace operation is add-only: its elements
 * carry op type 0 only, and remove-all is refused. The add-only mark of an
 * element is fixed when it is appended.
 *
 * No locks: a holder is used by one thread at a time, and not by the
 * application while its list is with a shim.
 *
 * Results are 0 or a composite error code: 0xa0000016 for a NULL argument
 * or a value out of range, 0xa0000001 for what an add-only holder refuses,
 * 0xa000000c when memory is exhausted (the out pointer is then NULL).
 */
#ifndef QEL_QEL_PLC_HOLDER_H
#define QEL_QEL_PLC_HOLDER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_if.h>

QEL_BEGIN_DECLS

typedef struct qel_plc_match_holder_ qel_plc_match_holder;
typedef struct qel_plc_action_holder_ qel_plc_action_holder;
typedef struct qel_plc_target_holder_ qel_plc_target_holder;

/* What a match or an action carries beside its payload. */
typedef struct qel_plc_elem_info_ {
    uint32_t op_type; /* QEL_PLC_ELEM_OP_...; 0 unless set */
    uint32_t status;  /* the shim's result for this element */
} qel_plc_elem_info;

/* Element op types; only ADD in an add-only holder. REMOVE_ALL is what a
 * remove-all element carries; the shim interprets the others. */
#define QEL_PLC_ELEM_OP_ADD 0u
#define QEL_PLC_ELEM_OP_1 1u
#define QEL_PLC_ELEM_OP_REMOVE_ALL 2u

/* ---- Payload records ---- */

/* Addresses are socket-address records: family 2 (AF_INET) with the IPv4
 * address at byte 4, family 10 (AF_INET6) with the IPv6 address at byte 8,
 * 0 unspecified. */
QEL_STATIC_ASSERT(sizeof(struct sockaddr_storage) == 128, "a socket-address record is 128 bytes");

typedef struct qel_plc_rate_ {
    uint32_t unit;
    uint64_t value;
} qel_plc_rate;
QEL_STATIC_ASSERT(sizeof(qel_plc_rate) == 16, "a rate pair is 16 bytes");

typedef struct qel_plc_size_ {
    uint32_t unit;
    uint32_t value;
} qel_plc_size;
QEL_STATIC_ASSERT(sizeof(qel_plc_size) == 8, "a size pair is 8 bytes");

typedef struct qel_plc_range_ {
    uint32_t min;
    uint32_t max;
} qel_plc_range;

/* Two 32-bit values the shim interprets. */
typedef struct qel_plc_pair_ {
    uint32_t value[2];
} qel_plc_pair;

/* A minimum and a maximum, each with its mask. */
typedef struct qel_plc_value_mask_ {
    uint32_t min_value;
    uint32_t min_mask;
    uint32_t max_value;
    uint32_t max_mask;
} qel_plc_value_mask;

typedef struct qel_plc_match_ip_ {
    struct sockaddr_storage addr;
    struct sockaddr_storage mask;
} qel_plc_match_ip;

typedef struct qel_plc_match_mac_ {
    uint8_t mac[6];
    uint8_t mask[6];
} qel_plc_match_mac;

typedef struct qel_plc_match_dscp_ {
    uint32_t word0; /* left zero */
    uint32_t min;
    uint32_t max;
    uint32_t word3; /* left zero */
} qel_plc_match_dscp;

#define QEL_PLC_APP_TEXT_SIZE 81
typedef struct qel_plc_match_application_ {
    char protocol[QEL_PLC_APP_TEXT_SIZE];
    char sub_protocol[QEL_PLC_APP_TEXT_SIZE];
    char parms[QEL_PLC_APP_TEXT_SIZE];
} qel_plc_match_application;

#define QEL_PLC_ACL_NAME_SIZE 38
typedef struct qel_plc_match_acl_ {
    uint16_t word;
    char name[QEL_PLC_ACL_NAME_SIZE];
} qel_plc_match_acl;

typedef struct qel_plc_match_tcp_flag_ {
    uint32_t all;
    uint32_t any;
} qel_plc_match_tcp_flag;

typedef struct qel_plc_match_icmp_ {
    uint32_t type;
    uint32_t code;
} qel_plc_match_icmp;

typedef struct qel_plc_action_shape_ {
    uint32_t shape_type;
    qel_plc_rate cir;
    qel_plc_rate cbs;
    qel_plc_rate ebs;
} qel_plc_action_shape;

typedef struct qel_plc_action_police_ {
    qel_plc_rate cir;
    qel_plc_rate pir;
    qel_plc_rate cbs;
    qel_plc_rate ebs;
    uint32_t conform_action;
    uint32_t conform_value;
    uint32_t exceed_action;
    uint32_t exceed_value;
    uint32_t violate_action;
    uint32_t violate_value;
    uint64_t exceed_color_class;
    uint64_t conform_color_class;
} qel_plc_action_police;

typedef struct qel_plc_action_prio_queue_ {
    uint32_t level;
    qel_plc_rate rate;
    qel_plc_rate burst;
    qel_plc_size size;
} qel_plc_action_prio_queue;

typedef struct qel_plc_action_class_queue_ {
    qel_plc_rate rate;
    qel_plc_size size;
} qel_plc_action_class_queue;

typedef struct qel_plc_action_fair_queue_ {
    uint32_t flow_queues;
    qel_plc_size size;
} qel_plc_action_fair_queue;

typedef struct qel_plc_action_wred_ {
    uint32_t wred_type;
    uint8_t ecn_enabled;
    uint32_t exponential_weight; /* preset 9 */
} qel_plc_action_wred;

typedef struct qel_plc_action_wred_profile_ {
    uint32_t profile_type;
    uint32_t value;
    uint32_t threshold_min;
    uint32_t threshold_max;
    uint32_t drop_prob;
} qel_plc_action_wred_profile;

typedef struct qel_plc_action_datapath_drop_ {
    uint32_t local_id;
    uint32_t app_id;
} qel_plc_action_datapath_drop;

typedef struct qel_plc_action_datapath_copy_ {
    uint32_t word;
    uint32_t local_id;
    uint32_t app_id;
    uint32_t copy_type;
    uint32_t copy_rate;
    uint32_t copy_size;
} qel_plc_action_datapath_copy;

typedef struct qel_plc_action_datapath_divert_ {
    uint32_t word;
    uint32_t local_id;
    uint32_t app_id;
    uint8_t stateless;
} qel_plc_action_datapath_divert;

typedef struct qel_plc_action_output_interface_ {
    uint32_t word;
    qel_if_handle ifhandle;
} qel_plc_action_output_interface;

/* A next hop: a word (preset 0) and its address, both the shim's to
 * interpret. */
typedef struct qel_plc_next_hop_ {
    uint64_t word;
    struct sockaddr_storage addr;
} qel_plc_next_hop;

#define QEL_PLC_NEXT_HOPS 3
typedef struct qel_plc_action_next_hop_ {
    uint64_t word;
    uint64_t num_next_hops;
    qel_plc_next_hop next_hops[QEL_PLC_NEXT_HOPS];
} qel_plc_action_next_hop;

typedef struct qel_plc_action_bandwidth_ {
    qel_plc_rate min;
    qel_plc_rate excess;
} qel_plc_action_bandwidth;

#define QEL_PLC_INSPECT_SIZE 88
#define QEL_PLC_VRF_NAME_SIZE 128
typedef struct qel_plc_action_redirect_vrf_ {
    char vrf[QEL_PLC_VRF_NAME_SIZE];
    uint32_t value; /* preset 1 */
} qel_plc_action_redirect_vrf;

typedef struct qel_plc_action_goto_pmap_ {
    uint64_t value[2];
} qel_plc_action_goto_pmap;

typedef struct qel_plc_target_if_ {
    uint32_t direction;
    qel_if_handle ifhandle;
} qel_plc_target_if;

#define QEL_PLC_ZONEPAIR_NAME_SIZE 128
typedef struct qel_plc_target_vrf_ {
    char name[QEL_PLC_VRF_NAME_SIZE];
    uint64_t value;
} qel_plc_target_vrf;

QEL_STATIC_ASSERT(sizeof(qel_plc_match_ip) == 256 && offsetof(qel_plc_match_ip, mask) == 128, "address, mask");
QEL_STATIC_ASSERT(sizeof(qel_plc_match_mac) == 12, "mac, mask");
QEL_STATIC_ASSERT(sizeof(qel_plc_match_dscp) == 16 && offsetof(qel_plc_match_dscp, min) == 4, "dscp");
QEL_STATIC_ASSERT(sizeof(qel_plc_range) == 8 && sizeof(qel_plc_pair) == 8, "two words");
QEL_STATIC_ASSERT(sizeof(qel_plc_value_mask) == 16, "four words");
QEL_STATIC_ASSERT(sizeof(qel_plc_match_application) == 243, "three texts of 81");
QEL_STATIC_ASSERT(sizeof(qel_plc_match_acl) == 40 && offsetof(qel_plc_match_acl, name) == 2, "acl");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_shape) == 56 && offsetof(qel_plc_action_shape, cir) == 8, "shape");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_police) == 104 && offsetof(qel_plc_action_police, conform_action) == 64 &&
                      offsetof(qel_plc_action_police, exceed_color_class) == 88,
                  "police");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_prio_queue) == 48 && offsetof(qel_plc_action_prio_queue, size) == 40,
                  "priority queue");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_class_queue) == 24, "class queue");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_fair_queue) == 12, "fair queue");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_wred) == 12 && offsetof(qel_plc_action_wred, exponential_weight) == 8,
                  "wred");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_wred_profile) == 20, "wred profile");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_datapath_copy) == 24, "datapath copy");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_datapath_divert) == 16 && offsetof(qel_plc_action_datapath_divert, stateless) == 12,
                  "datapath divert");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_output_interface) == 16 &&
                      offsetof(qel_plc_action_output_interface, ifhandle) == 8,
                  "output interface");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_next_hop) == 16 + 3 * 136, "next hops");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_bandwidth) == 32, "bandwidth");
QEL_STATIC_ASSERT(sizeof(qel_plc_action_redirect_vrf) == 132, "redirect vrf");
QEL_STATIC_ASSERT(sizeof(qel_plc_target_if) == 16 && offsetof(qel_plc_target_if, ifhandle) == 8, "interface");
QEL_STATIC_ASSERT(sizeof(qel_plc_target_vrf) == 136, "vrf");

/* ---- Elements: the public records ---- */

/* Match types, 0 to 41, with the payload member each fills. */
enum qel_plc_match_type {
    QEL_PLC_MATCH_SRC_IP = 0,              /* ip, families by the caller */
    QEL_PLC_MATCH_DST_IP = 1,              /* ip */
    QEL_PLC_MATCH_SRC_MAC = 2,             /* mac */
    QEL_PLC_MATCH_DST_MAC = 3,             /* mac */
    QEL_PLC_MATCH_DSCP = 4,                /* dscp, 0 to 0 */
    QEL_PLC_MATCH_PACKLEN = 5,             /* range, preset all ones */
    QEL_PLC_MATCH_RTP_PORT = 6,            /* range */
    QEL_PLC_MATCH_L2COS = 7,               /* range */
    QEL_PLC_MATCH_QOS_GROUP = 8,           /* range */
    QEL_PLC_MATCH_MPLS_EXP = 9,            /* range */
    QEL_PLC_MATCH_APPLICATION = 10,        /* application */
    QEL_PLC_MATCH_PROTOCOL_IP = 11,        /* value_mask, preset all ones */
    QEL_PLC_MATCH_VLAN = 12,               /* value_mask */
    QEL_PLC_MATCH_INNER_VLAN = 13,         /* value_mask */
    QEL_PLC_MATCH_ACL = 14,                /* acl */
    QEL_PLC_MATCH_TOS = 15,                /* value_mask */
    QEL_PLC_MATCH_TTL = 16,                /* value_mask */
    QEL_PLC_MATCH_INPUT_INTERFACE = 17,    /* ifhandle */
    QEL_PLC_MATCH_CMAP = 18,               /* cmap_handle */
    QEL_PLC_MATCH_TCP_FLAG = 19,           /* tcp_flag */
    QEL_PLC_MATCH_ETHERTYPE = 20,          /* ethertype */
    QEL_PLC_MATCH_SRC_TCP_PORT = 21,       /* range, preset all ones */
    QEL_PLC_MATCH_SRC_UDP_PORT = 22,       /* range */
    QEL_PLC_MATCH_SRC_SCTP_PORT = 23,      /* range */
    QEL_PLC_MATCH_DST_TCP_PORT = 24,       /* range */
    QEL_PLC_MATCH_DST_UDP_PORT = 25,       /* range */
    QEL_PLC_MATCH_DST_SCTP_PORT = 26,      /* range */
    QEL_PLC_MATCH_ICMP_V4 = 27,            /* icmp, preset all ones */
    QEL_PLC_MATCH_ICMP_V6 = 28,            /* icmp */
    QEL_PLC_MATCH_IP_PRECEDENCE = 29,      /* pair, preset all ones */
    QEL_PLC_MATCH_FLOW_TABLE = 30,         /* no payload */
    QEL_PLC_MATCH_IPV6_FLOW_LABEL = 31,    /* pair, preset all ones */
    QEL_PLC_MATCH_IPV4_FRAG_BITS = 32,     /* frag_bits, preset 1 */
    QEL_PLC_MATCH_IPV6_NEXT_HDR = 33,      /* pair, preset all ones */
    QEL_PLC_MATCH_IPV6_TRAFFIC_CLASS = 34, /* pair */
    QEL_PLC_MATCH_MPLS_TRAFFIC_CLASS = 35, /* pair */
    QEL_PLC_MATCH_MPLS_LABEL = 36,         /* pair */
    QEL_PLC_MATCH_IPV6_ND_TARGET = 37,     /* nd_target */
    QEL_PLC_MATCH_SRC_IPV4 = 38,           /* ip, families preset 2 */
    QEL_PLC_MATCH_DST_IPV4 = 39,           /* ip, families preset 2 */
    QEL_PLC_MATCH_SRC_IPV6 = 40,           /* ip, families preset 10 */
    QEL_PLC_MATCH_DST_IPV6 = 41,           /* ip, families preset 10 */
    QEL_PLC_MATCH_TYPES = 42
};

/* Action types, 0 to 54, with the payload member each fills. */
enum qel_plc_action_type {
    QEL_PLC_ACTION_DROP = 0,                    /* no payload */
    QEL_PLC_ACTION_SHAPE = 1,                   /* shape */
    QEL_PLC_ACTION_MARK_DSCP = 2,               /* dscp */
    QEL_PLC_ACTION_MARK_L2COS = 3,              /* l2cos */
    QEL_PLC_ACTION_MARK_QOS_GROUP = 4,          /* qos_group */
    QEL_PLC_ACTION_MARK_MPLS_EXP = 5,           /* mpls_exp */
    QEL_PLC_ACTION_MARK_FORWARD_CLASS = 6,      /* forward_class */
    QEL_PLC_ACTION_POLICE = 7,                  /* police */
    QEL_PLC_ACTION_PRIO_QUEUE = 8,              /* prio_queue */
    QEL_PLC_ACTION_CLASS_QUEUE = 9,             /* class_queue */
    QEL_PLC_ACTION_FAIR_QUEUE = 10,             /* fair_queue */
    QEL_PLC_ACTION_QUEUE_LIMIT = 11,            /* queue_limit */
    QEL_PLC_ACTION_WRED = 12,                   /* wred */
    QEL_PLC_ACTION_WRED_PROFILE = 13,           /* wred_profile */
    QEL_PLC_ACTION_DATAPATH_DROP = 14,          /* datapath_drop */
    QEL_PLC_ACTION_DATAPATH_COPY = 15,          /* datapath_copy */
    QEL_PLC_ACTION_DATAPATH_DIVERT = 16,        /* datapath_divert */
    QEL_PLC_ACTION_OUTPUT_INTERFACE = 17,       /* output_interface */
    QEL_PLC_ACTION_SET_VLAN = 18,               /* vlan_id */
    QEL_PLC_ACTION_PUSH_VLAN = 19,              /* vlan_id */
    QEL_PLC_ACTION_MODIFY_VLAN = 20,            /* vlan_id */
    QEL_PLC_ACTION_POP_VLAN = 21,               /* no payload */
    QEL_PLC_ACTION_SET_SRC_MAC = 22,            /* mac */
    QEL_PLC_ACTION_SET_DST_MAC = 23,            /* mac */
    QEL_PLC_ACTION_SET_TOS = 24,                /* tos */
    QEL_PLC_ACTION_SET_SRC_IP = 25,             /* addr, family by the caller */
    QEL_PLC_ACTION_SET_DST_IP = 26,             /* addr */
    QEL_PLC_ACTION_SET_SRC_TCP_PORT = 27,       /* port */
    QEL_PLC_ACTION_SET_SRC_UDP_PORT = 28,       /* port */
    QEL_PLC_ACTION_SET_SRC_SCTP_PORT = 29,      /* port */
    QEL_PLC_ACTION_SET_DST_TCP_PORT = 30,       /* port */
    QEL_PLC_ACTION_SET_DST_UDP_PORT = 31,       /* port */
    QEL_PLC_ACTION_SET_DST_SCTP_PORT = 32,      /* port */
    QEL_PLC_ACTION_NEXT_HOP = 33,               /* next_hop */
    QEL_PLC_ACTION_FORWARD_NORMAL = 34,         /* no payload */
    QEL_PLC_ACTION_BANDWIDTH = 35,              /* bandwidth */
    QEL_PLC_ACTION_INSPECT = 36,                /* inspect */
    QEL_PLC_ACTION_REDIRECT_VRF = 37,           /* redirect_vrf */
    QEL_PLC_ACTION_SET_MPLS_TRAFFIC_CLASS = 38, /* value */
    QEL_PLC_ACTION_SET_MPLS_TTL = 39,           /* value */
    QEL_PLC_ACTION_DECR_MPLS_TTL = 40,          /* no payload */
    QEL_PLC_ACTION_SET_IP_TTL = 41,             /* value */
    QEL_PLC_ACTION_DECR_IP_TTL = 42,            /* no payload */
    QEL_PLC_ACTION_COPY_TTL_IN = 43,            /* no payload */
    QEL_PLC_ACTION_COPY_TTL_OUT = 44,           /* no payload */
    QEL_PLC_ACTION_COPY_TTL_IN_IF_LESS = 45,    /* no payload */
    QEL_PLC_ACTION_PUSH_MPLS_LABEL = 46,        /* value */
    QEL_PLC_ACTION_POP_MPLS_LABEL = 47,         /* no payload */
    QEL_PLC_ACTION_SET_MPLS_LABEL = 48,         /* value */
    QEL_PLC_ACTION_GOTO_PMAP = 49,              /* goto_pmap */
    QEL_PLC_ACTION_DEFAULT_TRANSMIT = 50,       /* value */
    QEL_PLC_ACTION_SET_SRC_IPV4 = 51,           /* addr, family preset 2 */
    QEL_PLC_ACTION_SET_DST_IPV4 = 52,           /* addr, family preset 2 */
    QEL_PLC_ACTION_SET_SRC_IPV6 = 53,           /* addr, family preset 10 */
    QEL_PLC_ACTION_SET_DST_IPV6 = 54,           /* addr, family preset 10 */
    QEL_PLC_ACTION_TYPES = 55
};

enum qel_plc_target_type {
    QEL_PLC_TARGET_IF = 0,       /* intf */
    QEL_PLC_TARGET_ZONEPAIR = 1, /* zonepair */
    QEL_PLC_TARGET_VRF = 2,      /* vrf */
    QEL_PLC_TARGET_TYPES = 3
};

/* A match: 24 header bytes, then the type's payload. An element is
 * allocated with its own type's payload only: touch the member of its type
 * and nothing past it. */
typedef struct qel_plc_match_ {
    uint32_t magic;  /* QEL_INIT_MAGIC */
    uint32_t type;   /* qel_plc_match_type */
    void *value;     /* this record; NULL for a remove-all element */
    uint64_t word;   /* left zero */
    union {
        qel_plc_match_ip ip;
        qel_plc_match_mac mac;
        qel_plc_match_dscp dscp;
        qel_plc_range range;
        qel_plc_match_application application;
        qel_plc_value_mask value_mask;
        qel_plc_match_acl acl;
        qel_if_handle ifhandle;
        uint64_t cmap_handle;
        qel_plc_match_tcp_flag tcp_flag;
        uint32_t ethertype;
        qel_plc_match_icmp icmp;
        qel_plc_pair pair;
        uint32_t frag_bits;
        struct sockaddr_storage nd_target;
    } u;
} qel_plc_match;

typedef struct qel_plc_action_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t type;  /* qel_plc_action_type */
    void *value;    /* this record; NULL for a remove-all element */
    uint32_t word;  /* left zero */
    uint32_t one;   /* 1 */
    union {
        qel_plc_action_shape shape;
        uint32_t dscp;
        uint32_t l2cos;
        uint32_t qos_group;
        uint32_t mpls_exp;
        uint32_t forward_class;
        qel_plc_action_police police;
        qel_plc_action_prio_queue prio_queue;
        qel_plc_action_class_queue class_queue;
        qel_plc_action_fair_queue fair_queue;
        qel_plc_size queue_limit;
        qel_plc_action_wred wred;
        qel_plc_action_wred_profile wred_profile;
        qel_plc_action_datapath_drop datapath_drop;
        qel_plc_action_datapath_copy datapath_copy;
        qel_plc_action_datapath_divert datapath_divert;
        qel_plc_action_output_interface output_interface;
        uint32_t vlan_id;
        uint8_t mac[6];
        uint32_t tos;
        struct sockaddr_storage addr;
        uint32_t port;
        qel_plc_action_next_hop next_hop;
        qel_plc_action_bandwidth bandwidth;
        char inspect[QEL_PLC_INSPECT_SIZE];
        qel_plc_action_redirect_vrf redirect_vrf;
        uint32_t value;
        qel_plc_action_goto_pmap goto_pmap;
    } u;
} qel_plc_action;

typedef struct qel_plc_target_ {
    uint32_t magic; /* QEL_INIT_MAGIC */
    uint32_t type;  /* qel_plc_target_type */
    uint64_t word;  /* left zero */
    void *value;    /* this record */
    union {
        qel_plc_target_if intf;
        char zonepair[QEL_PLC_ZONEPAIR_NAME_SIZE];
        qel_plc_target_vrf vrf;
    } u;
} qel_plc_target;

QEL_STATIC_ASSERT(offsetof(qel_plc_match, type) == 4 && offsetof(qel_plc_match, value) == 8 &&
                      offsetof(qel_plc_match, u) == 24,
                  "match header");
QEL_STATIC_ASSERT(offsetof(qel_plc_action, word) == 16 && offsetof(qel_plc_action, one) == 20 &&
                      offsetof(qel_plc_action, u) == 24,
                  "action header");
QEL_STATIC_ASSERT(offsetof(qel_plc_target, value) == 16 && offsetof(qel_plc_target, u) == 24, "target header");

/* ---- Holders ---- */

/* A new empty holder (not add-only), or NULL when memory is exhausted. */
QEL_API qel_plc_match_holder *qel_plc_create_match_holder(void);
QEL_API qel_plc_action_holder *qel_plc_create_action_holder(void);
QEL_API qel_plc_target_holder *qel_plc_create_target_holder(void);
/* Free every element, then the holder; NULL is ignored. */
QEL_API void qel_plc_delete_match_holder(qel_plc_match_holder *holder);
QEL_API void qel_plc_delete_action_holder(qel_plc_action_holder *holder);
QEL_API void qel_plc_delete_target_holder(qel_plc_target_holder *holder);
/* Frees every element of a match, action or target holder (a multi-value
 * match with its values) and leaves it empty; NULL. */
QEL_API void *qel_plc_delete_queue_members(void *holder);

/* ---- Appending: each hands out the new element, presets written ---- */

QEL_API cerrno qel_plc_match_append_src_ip(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_ip(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_src_mac(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_mac(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dscp(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_packlen(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_rtp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_l2cos(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_qos_group(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_mpls_exp(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_application(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_protocol_ip(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_vlan(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_inner_vlan(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_acl(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_tos(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ttl(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_input_interface(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_cmap(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_tcp_flag(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ethertype(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_src_tcp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_src_udp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_src_sctp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_tcp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_udp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_sctp_port(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_icmp_v4(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_icmp_v6(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ip_precedence(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_flow_table(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ipv6_flow_label(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ipv4_frag_bits(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ipv6_next_hdr(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ipv6_traffic_class(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_mpls_traffic_class(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_mpls_label(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_ipv6_nd_target(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_src_ipv4(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_ipv4(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_src_ipv6(qel_plc_match_holder *holder, qel_plc_match **match);
QEL_API cerrno qel_plc_match_append_dst_ipv6(qel_plc_match_holder *holder, qel_plc_match **match);

QEL_API cerrno qel_plc_action_append_drop(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_shape(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_mark_dscp(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_mark_l2cos(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_mark_qos_group(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_mark_mpls_exp(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_mark_forward_class(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_police(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_prio_queue(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_class_queue(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_fair_queue(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_queue_limit(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_wred(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_wred_profile(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_datapath_drop(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_datapath_copy(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_datapath_divert(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_output_interface(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_vlan(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_push_vlan(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_modify_vlan(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_pop_vlan(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_mac(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_mac(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_tos(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_ip(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_ip(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_tcp_port(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_udp_port(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_sctp_port(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_tcp_port(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_udp_port(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_sctp_port(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_next_hop(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_forward_normal(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_bandwidth(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_inspect(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_redirect_vrf(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_mpls_traffic_class(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_mpls_ttl(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_decr_mpls_ttl(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_ip_ttl(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_decr_ip_ttl(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_copy_ttl_in(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_copy_ttl_out(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_copy_ttl_in_if_less(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_push_mpls_label(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_pop_mpls_label(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_mpls_label(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_goto_pmap(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_set_default_transmit(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_ipv4(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_ipv4(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_src_ipv6(qel_plc_action_holder *holder, qel_plc_action **action);
QEL_API cerrno qel_plc_action_append_set_dst_ipv6(qel_plc_action_holder *holder, qel_plc_action **action);

QEL_API cerrno qel_plc_target_append_if(qel_plc_target_holder *holder, qel_plc_target **target);
QEL_API cerrno qel_plc_target_append_zonepair(qel_plc_target_holder *holder, qel_plc_target **target);
QEL_API cerrno qel_plc_target_append_vrf(qel_plc_target_holder *holder, qel_plc_target **target);

/* ---- Remove-all and op types ---- */

/* Appends a header-only element of type with op type REMOVE_ALL and a NULL
 * value. 0xa0000016 for NULL or a type out of range, 0xa0000001 for an
 * add-only holder. */
QEL_API cerrno qel_plc_match_remove_all_of_type(qel_plc_match_holder *holder, uint32_t type);
QEL_API cerrno qel_plc_action_remove_all_of_type(qel_plc_action_holder *holder, uint32_t type);
/* 0xa0000016 for NULL or an op type above 2; 0xa0000001 for an op type
 * other than 0 on an add-only element. */
QEL_API cerrno qel_plc_match_set_op_type(qel_plc_match *match, uint32_t op_type);
QEL_API cerrno qel_plc_action_set_op_type(qel_plc_action *action, uint32_t op_type);

/* ---- Walking and reading ---- */

/* The first element (prev NULL) or the one after prev; NULL at the end or
 * for a NULL holder. */
QEL_API qel_plc_match *qel_plc_match_get_next(qel_plc_match_holder *holder, qel_plc_match *prev);
QEL_API qel_plc_action *qel_plc_action_get_next(qel_plc_action_holder *holder, qel_plc_action *prev);
QEL_API qel_plc_target *qel_plc_target_get_next(qel_plc_target_holder *holder, qel_plc_target *prev);
/* The number of elements; 0xa0000016 for NULL. */
QEL_API cerrno qel_plc_match_holder_size(const qel_plc_match_holder *holder, uint64_t *size);
QEL_API cerrno qel_plc_action_holder_size(const qel_plc_action_holder *holder, uint64_t *size);
QEL_API cerrno qel_plc_target_holder_size(const qel_plc_target_holder *holder, uint64_t *size);
/* The element's op type and status; NULL for NULL. */
QEL_API qel_plc_elem_info *qel_plc_op_match_get_info(qel_plc_match *match);
QEL_API qel_plc_elem_info *qel_plc_op_action_get_info(qel_plc_action *action);
/* The target's status word; NULL for NULL. */
QEL_API uint32_t *qel_plc_op_target_get_info(qel_plc_target *target);

/* ---- Multi-value matches ----
 * A multi-value match carries further matches in its value holder, which
 * the shim combines with its match oper (0 or 1). */

/* True for a multi-value match; false (recorded) for NULL. */
QEL_API bool qel_plc_match_is_mv(const qel_plc_match *match);
/* Makes the match multi-value with match_oper and hands out its value
 * holder (the same one on every call). 0xa0000016 for NULL or an oper
 * above 1. */
QEL_API cerrno qel_plc_match_set_mv(qel_plc_match *match, uint32_t match_oper, qel_plc_match_holder **holder);
/* The value holder of a multi-value match; NULL (recorded) for NULL or a
 * match that is not multi-value. */
QEL_API qel_plc_match_holder *qel_plc_match_get_mv_holder(qel_plc_match *match);

/* ---- Types and traces ---- */

QEL_API bool plc_validate_match_type(uint32_t type); /* below 42 */
QEL_API bool plc_validate_action_type(uint32_t type); /* below 55 */
/* One line per match of the holder into plc_dbg (level 7), in order; a
 * remove-all element, a type without a line and the values of a
 * multi-value match are not traced. */
QEL_API void plc_dump_match_info(qel_plc_match_holder *holder);

QEL_END_DECLS

#endif /* QEL_QEL_PLC_HOLDER_H */
