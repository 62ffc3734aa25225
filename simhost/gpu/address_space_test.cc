/*
 * Checks the rules an emulated GPU address space keeps for device allocations and for host memory
 * registered with a device. Each test builds its own AddressSpace from a list of device memory
 * sizes, changes it through allocate, release, register_host, unregister_host or reset_device, and
 * then asks access().translate whether a device, address, length and write flag give a host
 * pointer. A null pointer from translate is the refusal that most of the checks look for. The
 * tests share no state, so they can run in any order.
 */
#include "simhost/gpu/address_space.h"

#include <gtest/gtest.h>

#include <cstring>

#include "simhost/gpu/testing/test_support.h"

namespace simhost::gpu {
namespace {

using testing::PageBuffer;

// Flags are combined by OR. Registering with 0 is valid too: the range is then recorded but gets
// no device address.
constexpr unsigned kMapped = 0x02, kPortable = 0x01, kReadOnly = 0x08;

TEST(AddressSpace, DeviceMemoryLiesInItsOwnWindowAndIsCheckedToTheByte) {
  AddressSpace as({1ull << 30, 1ull << 30});
  std::uint64_t a = as.allocate(0, 1000, AllocKind::kMalloc);
  // Both calls are the first allocation on their device, so they land at the same offset and the
  // addresses differ by exactly one window.
  std::uint64_t b = as.allocate(1, 1000, AllocKind::kMalloc);
  ASSERT_NE(a, 0u);
  EXPECT_TRUE(in_device_windows(a));
  EXPECT_EQ(a % 4096, 0u);
  EXPECT_EQ(b - a, kDeviceWindow);  // device 1's window
  auto acc = as.access();
  EXPECT_NE(acc.translate(0, a, 1000, true), nullptr);
  EXPECT_NE(acc.translate(0, a + 999, 1, true), nullptr);
  EXPECT_EQ(acc.translate(0, a + 999, 2, false), nullptr);   // one byte past the end
  EXPECT_EQ(acc.translate(0, a + 1000, 1, false), nullptr);  // inside the page, outside the size
  EXPECT_EQ(acc.translate(1, a, 1, false), nullptr);         // another device's memory
  EXPECT_EQ(acc.translate(0, a, 0, false), nullptr);
}

TEST(AddressSpace, FreedMemoryIsGoneAndComesBackZeroed) {
  AddressSpace as({1ull << 30});
  std::uint64_t a = as.allocate(0, 8192, AllocKind::kMalloc);
  // Fills the block with a non-zero pattern, so the zeros read after reallocation can't be left
  // over from memory that was never written.
  std::memset(as.access().translate(0, a, 8192, true), 0xAB, 8192);
  // A release must name both the exact start and the kind used to allocate. The two refused calls
  // must leave the block alive, or the correct release after them would fail.
  EXPECT_FALSE(as.release(a + 4096, AllocKind::kMalloc));  // not the start
  EXPECT_FALSE(as.release(a, AllocKind::kSymbol));         // not a symbol
  EXPECT_TRUE(as.release(a, AllocKind::kMalloc));
  EXPECT_FALSE(as.release(a, AllocKind::kMalloc));
  EXPECT_EQ(as.access().translate(0, a, 1, false), nullptr);
  std::uint64_t again = as.allocate(0, 8192, AllocKind::kMalloc);
  ASSERT_EQ(again, a);  // first fit after coalescing
  auto* p = static_cast<unsigned char*>(as.access().translate(0, again, 8192, false));
  // The first and last bytes lie in different 4096-byte pages, so clearing just the first page
  // would not pass.
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[8191], 0);
}

TEST(AddressSpace, LargeAllocationsAreAlignedAndCostNothingUntilTouched) {
  AddressSpace as({1ull << 30});
  const std::uint64_t before = testing::rss_bytes();
  // The size is 24 bytes more than a multiple of 65536, so placing the next block directly behind
  // a pool that starts on such a boundary would leave that block misaligned.
  std::uint64_t pool = as.allocate(0, 136314904, AllocKind::kSymbol);  // the parity-job pool
  std::uint64_t big = as.allocate(0, 65536, AllocKind::kMalloc);
  ASSERT_NE(pool, 0u);
  EXPECT_EQ(big % 65536, 0u);
  // The pool is about 130 MiB, so a growth limit of 16 MiB fails if its pages are touched on
  // allocation.
  EXPECT_LT(testing::rss_bytes() - before, 16u << 20);
  EXPECT_EQ(as.allocate(0, 2ull << 30, AllocKind::kMalloc), 0u);  // more than the device has
}

TEST(AddressSpace, RegistrationRules) {
  AddressSpace as({1ull << 30});
  PageBuffer buf(4 * 4096);
  char* h = static_cast<char*>(buf.get());
  EXPECT_EQ(as.register_host(0, h + 8, 4096, kMapped), RegisterResult::kBadArgument);
  EXPECT_EQ(as.register_host(0, h, 100, kMapped), RegisterResult::kBadArgument);
  EXPECT_EQ(as.register_host(0, nullptr, 4096, kMapped), RegisterResult::kBadArgument);
  // Registers pages 1 and 2 of the four. The calls below then try pages 0-1 and page 2, which
  // collide, and page 3, which starts exactly where the range ends.
  ASSERT_EQ(as.register_host(0, h + 4096, 2 * 4096, kMapped), RegisterResult::kOk);
  EXPECT_EQ(as.register_host(0, h, 2 * 4096, kMapped), RegisterResult::kOverlap);
  EXPECT_EQ(as.register_host(0, h + 2 * 4096, 4096, kMapped), RegisterResult::kOverlap);
  EXPECT_EQ(as.register_host(0, h + 3 * 4096, 4096, 0), RegisterResult::kOk);  // adjacent
  EXPECT_FALSE(as.unregister_host(h + 2 * 4096));  // inside, not the start
  EXPECT_FALSE(as.unregister_host(h));
  // Memory that is not mapped cannot be pinned.
  void* hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Mapping a page and unmapping it at once yields a well-formed, page-aligned address with
  // nothing behind it, so the refusal can't come from the argument checks.
  munmap(hole, 4096);
  EXPECT_EQ(as.register_host(0, hole, 4096, kMapped), RegisterResult::kNotMapped);
  // Just pages 1-2 and page 3 remain: a refused registration or unregistration leaves the count as
  // it was.
  EXPECT_EQ(as.registration_count(), 2u);
}

TEST(AddressSpace, MappedRangesHaveTheirOwnDeviceAddresses) {
  AddressSpace as({1ull << 30, 1ull << 30});
  PageBuffer buf(2 * 4096), ro(4096), plain(4096);
  ASSERT_EQ(as.register_host(0, buf.get(), 2 * 4096, kMapped), RegisterResult::kOk);
  ASSERT_EQ(as.register_host(0, ro.get(), 4096, kMapped | kPortable | kReadOnly),
            RegisterResult::kOk);
  ASSERT_EQ(as.register_host(0, plain.get(), 4096, 0), RegisterResult::kOk);
  // Byte 5000 is in the second page, so the lookup must work from an address inside the range and
  // not just from its start.
  auto r = as.find_registration(buf.bytes() + 5000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(in_device_windows(r->addr));
  EXPECT_NE(r->addr, reinterpret_cast<std::uint64_t>(buf.get()));
  EXPECT_EQ(as.find_registration(plain.get())->addr, 0u);  // not mapped: no device address
  {
    // The accessor lives in its own block and is gone before unregister_host changes the address
    // space.
    auto acc = as.access();
    EXPECT_EQ(acc.translate(0, r->addr + 5000, 8, true), buf.bytes() + 5000);
    // The range has 8192 bytes, and 8190 + 4 = 8194 ends two bytes beyond it.
    EXPECT_EQ(acc.translate(0, r->addr + 8190, 4, false), nullptr);  // runs past the range
    EXPECT_EQ(acc.translate(1, r->addr, 4, false), nullptr);         // not portable
    const std::uint64_t ro_addr = as.find_registration(ro.get())->addr;
    EXPECT_NE(acc.translate(1, ro_addr, 4, false), nullptr);  // portable
    EXPECT_EQ(acc.translate(1, ro_addr, 4, true), nullptr);   // read-only
    // A host address is no device address.
    EXPECT_EQ(acc.translate(0, reinterpret_cast<std::uint64_t>(buf.get()), 4, false), nullptr);
  }
  EXPECT_EQ(as.find_mapped(r->addr + 100)->host, buf.get());
  ASSERT_TRUE(as.unregister_host(buf.get()));
  EXPECT_EQ(as.access().translate(0, r->addr, 4, false), nullptr);
  // Registering the range again gives a new device address: stale device pointers stay bad.
  ASSERT_EQ(as.register_host(0, buf.get(), 2 * 4096, kMapped), RegisterResult::kOk);
  EXPECT_NE(as.find_registration(buf.get())->addr, r->addr);
}

TEST(AddressSpace, ResetDropsWhatTheDeviceOwned) {
  AddressSpace as({1ull << 30, 1ull << 30});
  PageBuffer a(4096), b(4096);
  as.allocate(0, 100, AllocKind::kMalloc);
  std::uint64_t other = as.allocate(1, 100, AllocKind::kMalloc);
  as.register_host(0, a.get(), 4096, kMapped);
  as.register_host(1, b.get(), 4096, kMapped);
  // Device 0 loses its allocation and the registration made through it, while those of device 1
  // must survive.
  as.reset_device(0);
  EXPECT_EQ(as.allocation_count(0), 0u);
  EXPECT_EQ(as.allocation_count(1), 1u);
  EXPECT_FALSE(as.find_registration(a.get()));
  EXPECT_TRUE(as.find_registration(b.get()));
  EXPECT_NE(as.access().translate(1, other, 100, false), nullptr);
}

}  // namespace
}  // namespace simhost::gpu
