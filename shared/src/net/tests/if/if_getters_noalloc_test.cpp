// A single attribute read allocates nothing, with every optional step on:
// the deleted test, the attribute redirect and the Ethernet rule's two
// extra reads. This program replaces malloc, calloc and realloc with
// counting ones, so it is built without the sanitizers, which own them.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "counting_malloc.h"
#include "if_test_util.h"

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

cerrno get_attr(qel_if_shim_bind_info *, uint64_t, qel_if_attr attr, qel_if_attr_value *v) {
    uint32_t value = 0;
    if (attr == QEL_IF_ATTR_IF_TYPE) value = QEL_IF_TYPE_ETHERNET;
    else if (attr == QEL_IF_ATTR_MTU) value = 1500;
    else if (attr == QEL_IF_ATTR_SPEED) value = 1000;
    std::memcpy(v->value, &value, sizeof value);
    return 0;
}
cerrno has_property(qel_if_shim_bind_info *, uint64_t, qel_if_property, uint8_t *answer) {
    *answer = 0;
    return 0;
}
cerrno redirect(qel_if_shim_bind_info *nh, const qel_if_attr_redirect *, uint32_t *to) {
    *to = nh->shim_index;
    return 0;
}

using IfGettersNoAlloc = IfTest;

TEST_F(IfGettersNoAlloc, SingleReadsAllocateNothing) {
    qel_if_shim_registration r = stub_registration(2, "noalloc shim");
    r.ops.get_attr = get_attr;
    r.ops.has_property = has_property;
    r.ops.attr_redirect = redirect;
    ASSERT_EQ(qel_if_shim_register(&r), 0u);
    static uint32_t scope = 0;
    qel_if_bind_attr attr = attr_with(&scope);
    attr.options = 0;  // deleted reads refused: every read asks first
    uint32_t app = 0;
    ASSERT_EQ(qel_if_bind(&app, "noalloc app", &attr), 0u);
    const uint64_t ifh = uint64_t{2} << 61 | 1;
    uint32_t mtu = 0, speed = 0;
    ASSERT_EQ(qel_if_get_mtu(app, ifh, &mtu), 0u);
    ASSERT_EQ(qel_if_get_speed(app, ifh, &speed), 0u);

    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 1000; ++i) {
        qel_if_get_mtu(app, ifh, &mtu);
        qel_if_get_speed(app, ifh, &speed);
    }
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(mtu, 1500u);
    EXPECT_EQ(speed, 1000u);
    qel_if_destroy(&app);
}

}  // namespace
}  // namespace qel::nettest
