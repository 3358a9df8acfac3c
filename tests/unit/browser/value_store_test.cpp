#include "browser/value_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using korvane::browser::ValueStore;

TEST(ValueStore, WriteReplacesEveryEntryOfTheKeyAndAppends) {
  ValueStore store;
  store.write("$price", "10");
  store.write("$name", "a");
  store.write("$price", "42");
  EXPECT_EQ(store.read("$price").value_or(""), "42");
  EXPECT_FALSE(store.read("$missing").has_value());
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "$name");
  EXPECT_EQ(entries[1], (ValueStore::Entry{"$price", "42"}));
}

TEST(ValueStore, ReadersNeverSeeAKeyHalfWritten) {
  // A write is remove-then-append; a reader in between must still find the key.
  ValueStore store;
  store.write("$k", "0");
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!stop) if (!store.read("$k")) ++misses;
    });
  for (int i = 0; i < 20000; ++i) store.write("$k", std::to_string(i));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(store.read("$k").value_or(""), "19999");
  EXPECT_EQ(store.entries().size(), 1u);
}
