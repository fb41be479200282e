// Module entry records, host object method calls and host status words.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "frame/host_objects.h"
#include "frame/module_entry.h"
#include "qum/runtime.h"
#include "support/test_host.h"

namespace {

// Pins what the host and this module must agree on bit by bit: record offsets, the module's entry
// points, method lookup through a class and its parent, and the packing of status words. mcn_main
// leaves the host's pointers in globals that the tests read back. The method calls go to two small
// functions that return part of what they were passed, so one number shows which entry ran or with
// which flags.
TEST(ModuleRecords, LayoutsAreByteExact) {
  EXPECT_EQ(sizeof(ImageInfoRecord), 112u);
  // The last three fields are 8 bytes apart, and 0x68 + 8 is 112, the size of the record, so
  // nothing may follow sequence_code.
  EXPECT_EQ(offsetof(ImageInfoRecord, descriptors), 0x58u);
  EXPECT_EQ(offsetof(ImageInfoRecord, build_block), 0x60u);
  EXPECT_EQ(offsetof(ImageInfoRecord, sequence_code), 0x68u);
  EXPECT_EQ(sizeof(ModuleDescriptor), 48u);
  EXPECT_EQ(offsetof(ModuleDescriptor, name), 0x0Cu);
  EXPECT_EQ(offsetof(ModuleDescriptor, main), 0x18u);
  EXPECT_EQ(sizeof(VersionRecord), 208u);
  EXPECT_EQ(offsetof(VersionRecord, build_time), 0x18u);
  EXPECT_EQ(offsetof(VersionRecord, build_datetime), 0x80u);
  EXPECT_EQ(sizeof(MethodArg), 32u);
  EXPECT_EQ(offsetof(MethodArg, value), 0x08u);
  EXPECT_EQ(offsetof(MethodArg, value.w.second), 0x0Cu);
  EXPECT_EQ(offsetof(MethodArg, length), 0x10u);
  EXPECT_EQ(offsetof(MethodArg, address), 0x18u);
  EXPECT_EQ(offsetof(HostClass, bucket_mask), 0x80u);
  EXPECT_EQ(offsetof(HostClass, release), 0x50u);
  EXPECT_EQ(sizeof(VarDescriptor), 192u);
  EXPECT_EQ(sizeof(HostRequest), 80u);
}

TEST(ModuleRecords, McnMainStoresTheVectorAndReturnsTheImage) {
  qum::Runtime &rt = qum::Runtime::instance();
  ImageInfoRecord *a = mcn_main(rt.vector(), reinterpret_cast<void *>(0x1234));
  EXPECT_EQ(host_vector, rt.vector());
  EXPECT_EQ(module_handle, reinterpret_cast<void *>(0x1234));
  EXPECT_EQ(host_kernel, rt.vector()->kernel);
  EXPECT_STREQ(a->marker, "QUM_Image_Information=");
  ASSERT_NE(a->descriptors[0], nullptr);
  EXPECT_EQ(a->descriptors[1], nullptr);
  // All 12 bytes of the name are compared, since a string comparison would stop at the first NUL
  // and miss stray bytes in the padding before main at 0x18.
  EXPECT_EQ(std::memcmp(a->descriptors[0]->name, "dorvquil\0\0\0\0", 12), 0);
  EXPECT_EQ(a->descriptors[0]->main, &procedure_main);
  // The descriptor list follows the record directly in the module's data.
  EXPECT_EQ(reinterpret_cast<const char *>(a->descriptors), reinterpret_cast<const char *>(a) + sizeof(ImageInfoRecord));
  // A second call replaces the stored pointers and returns the same record.
  ImageInfoRecord *b = mcn_main(rt.vector(), nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(module_handle, nullptr);
  // The second call left the global module_handle null, so the host is connected again before
  // other tests use it.
  orv_test::connect_host();
}

TEST(ModuleRecords, VersionRecordFillsExactly208Bytes) {
  // The 12 bytes past the 208 of the record are a guard: a write beyond its end changes the 0x5A
  // pattern there.
  unsigned char buf[220];
  std::memset(buf, 0x5A, sizeof buf);
  EXPECT_EQ(zqvercn1(buf), 0);
  for (size_t i = 208; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0x5A) << i;
  VersionRecord v;
  std::memcpy(&v, buf, sizeof v);
  EXPECT_STREQ(v.component, "dorvquil");
  for (const void *p : v.null_slots) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(v.zero, 0u);
  EXPECT_EQ(dorvquil_load_entry(nullptr, 0, nullptr), 1);
  EXPECT_EQ(dorvquil_load_entry(nullptr, 3, nullptr), 1);
}

// --- invoke_method --------------------------------------------------------

int64_t m_return_id(HostObject *, void *ctx, int32_t, int64_t count, MethodArg *args) {
  // The sum shows both the entry found and the count passed on: context 2300 with count 2 gives
  // 2302.
  return (int64_t)(intptr_t)ctx + count;
}
HostObject *g_seen_object = nullptr;
int64_t m_seen(HostObject *o, void *, int32_t flags, int64_t, MethodArg *) {
  g_seen_object = o;
  return flags;
}

TEST(InvokeMethod, FindsMethodsOnClassParentAndThroughBucketChains) {
  // Parent with method 500; child with 1 bucket (mask 0) holding 3 methods so
  // that every lookup walks a chain.
  const HostClass *parent = qum::ClassBuilder("t.parent").method(500, m_seen).build();
  // Each context is the id times 100, which tells the three entries apart although they share one
  // function.
  const HostClass *child = qum::ClassBuilder("t.child", parent)
                               .method(7, m_return_id, (void *)(intptr_t)700)
                               .method(15, m_return_id, (void *)(intptr_t)1500)
                               .method(23, m_return_id, (void *)(intptr_t)2300)
                               .build(0);
  HostObject obj{child};
  struct Case {
    int id;
    int64_t count;
    int32_t expect;
  } cases[] = {
      {7, 0, 700},     // first entry of the chain
      {23, 2, 2302},   // last entry: earlier entries with other ids are skipped
      {15, 1, 1501},
      {501, 0, HOSTST_NO_METHOD},  // in no class of the chain
  };
  MethodArg args[2] = {};
  // A null class starts the lookup at the object's own class.
  for (const Case &c : cases) EXPECT_EQ(invoke_method(&obj, nullptr, c.id, c.count, c.count ? args : nullptr), c.expect) << c.id;
  // Found on the parent, called with the derived object.
  g_seen_object = nullptr;
  // m_seen returns its flags, so 0 means that a plain call passes none.
  EXPECT_EQ(invoke_method(&obj, nullptr, 500, 0, nullptr), 0);
  EXPECT_EQ(g_seen_object, &obj);
  // An explicit class starts the lookup there.
  EXPECT_EQ(invoke_method(&obj, parent, 7, 0, nullptr), HOSTST_NO_METHOD);
  EXPECT_EQ(HOST_STATUS_GROUP(HOSTST_NO_METHOD), 16);
  EXPECT_EQ(HOST_STATUS_NUMBER(HOSTST_NO_METHOD), 1);
}

TEST(InvokeMethod, FixedOperationsPassTheirFlags) {
  // One function serves all three operations, so only the flags 1, 2 and 4 tell them apart.
  const HostClass *c = qum::ClassBuilder("t.ops").set_options(m_seen).get_options(m_seen).release(m_seen).build();
  HostObject obj{c};
  EXPECT_EQ(object_set_options(&obj, 0, nullptr), 1);
  EXPECT_EQ(object_get_options(&obj, 0, nullptr), 2);
  EXPECT_EQ(object_release(&obj), 4);
}

TEST(StatusWords, PackGroupAndNumber) {
  struct {
    int group, number;
    uint32_t word;
  } cases[] = {{16, 1, 0x80008001u}, {2040, 9, 0x803fc009u}, {63, 53, 0x8001F835u}, {0, 0, 0x80000000u}};
  for (auto &c : cases) {
    // Bit 31 is set and the group stands 11 bits up: 2040 << 11 is 0x3fc000, and number 9 makes it
    // 0x803fc009.
    EXPECT_EQ((uint32_t)HOST_STATUS(c.group, c.number), c.word);
    EXPECT_EQ(HOST_STATUS_GROUP(c.word), c.group);
    EXPECT_EQ(HOST_STATUS_NUMBER(c.word), c.number);
    // Every word is negative as a signed number, even for group 0 and number 0, and so differs
    // from a return of 0.
    EXPECT_LT((int32_t)c.word, 0);
  }
}

}  // namespace
