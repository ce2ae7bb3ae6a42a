// The service map and the table of host records with its merge rules.
#include "hostdir_int.h"

#include <cstdlib>

extern "C" {

// Maps service keys to type numbers and keeps the host records in a growable slot array. Records
// enter through the merge, which folds a repeated host into its existing entry and otherwise fills
// a free slot, growing the array when none is left. The reordering rebuilds the array by running
// its live entries through that same merge in priority order. Nothing here takes a lock, and
// growing or reordering frees the old array, so pointers into the slots do not survive either.
const ServiceMapEntry gs_qvcsvc_map[CSVC_TYPE_COUNT] = {
    {0, "none"},          {1, "self"},        {2, "fw_alpha"},     {3, "fw_bravo"},
    {4, "fw_charlie"},    {5, "fw_delta"},    {6, "fw_echo"},      {7, "tv_foxtrot"},
    {8, "tv_golf"},       {9, "tv_hotel"},    {10, "tv_india"},    {11, "tv_juliet"},
    {12, "tv_kilo"},      {13, "tv_lima"},    {14, "app_mike"},    {15, "app_november"},
    {16, "app_oscar"},    {17, "app_papa"},   {18, "app_quebec"},  {19, "app_romeo"},
    {20, "app_sierra"},   {21, "app_tango"},  {22, "app_uniform"},
};

// Ignores letter case; a null or unknown key gives 0, the same value as "none".
STB_EXPORT int32_t qvcsvc_type_by_key(const char* key) {
  if (key == nullptr) return 0;
  for (const ServiceMapEntry& row : gs_qvcsvc_map) {
    if (::strcasecmp(key, row.key) == 0) return row.value;
  }
  return 0;
}

STB_EXPORT int32_t qvcsvc_table_ctl(int32_t op, HostTable* table, uint32_t n) {
  if (table == nullptr) return -1;
  switch (op) {
    case CSVC_TABLE_INIT:
      // The old pointer is overwritten, not freed, so storage already held must be released first.
      // A failed allocation leaves a valid empty table.
      table->slot_count = 0;
      table->slots = nullptr;
      if (n > 0) {
        auto* slots = static_cast<HostRecord*>(std::calloc(n, sizeof(HostRecord)));
        if (slots == nullptr) return 1;
        table->slots = slots;
        table->slot_count = n;
      }
      return 0;
    case CSVC_TABLE_FREE:
      std::free(table->slots);
      table->slots = nullptr;
      table->slot_count = 0;
      return 0;
    case CSVC_TABLE_GROW:
      if (n == 0) return 0;
      if (n > UINT32_MAX - table->slot_count) return 1;
      // From here n is the new total: growing 10 slots by 10 resizes to 20.
      n += table->slot_count;
      [[fallthrough]];
    case CSVC_TABLE_RESIZE: {
      if (n == 0) return qvcsvc_table_ctl(CSVC_TABLE_FREE, table, 0);
      auto* slots = static_cast<HostRecord*>(std::calloc(n, sizeof(HostRecord)));
      // The old array stays untouched until the new one exists, so a failure loses no entry.
      if (slots == nullptr) return 1;
      // Shrinking cuts off the slots past n, whether used or not.
      const uint32_t keep = n < table->slot_count ? n : table->slot_count;
      if (keep > 0) std::memcpy(slots, table->slots, keep * sizeof(HostRecord));
      std::free(table->slots);
      table->slots = slots;
      table->slot_count = n;
      return 0;
    }
    default:
      return 0;
  }
}

STB_EXPORT int32_t qvcsvc_table_merge(HostTable* table, const HostRecord* record) {
  using namespace hostdir;
  if (table == nullptr || record == nullptr) return -1;
  if (!is_valid(*record)) return -2;
  if (table->slot_count == 0 && qvcsvc_table_ctl(CSVC_TABLE_INIT, table, 10) != 0) return 1;
  for (;;) {
    HostRecord* free_slot = nullptr;
    for (uint32_t i = 0; i < table->slot_count; ++i) {
      HostRecord& slot = table->slots[i];
      if (is_free(slot)) {
        // Only noted for now: the same host may still sit in a later slot, and filling this one at
        // once would list it twice.
        if (free_slot == nullptr) free_slot = &slot;
        continue;
      }
      if (!same_host(slot, *record)) continue;
      // Fold the record into the entry: flags are only ever added; the
      // entry keeps its protocol and its own letter case.
      const uint32_t src = record->bits;
      slot.bits |= src & (CSVC_F_USR | CSVC_F_DEFAULT | CSVC_F_NVM);
      if (has(src, CSVC_F_DOWNLOAD)) {
        // A download record also decides the in-use state: without CSVC_INUSE it switches the
        // entry off.
        slot.bits = (slot.bits & ~CSVC_INUSE) | CSVC_F_DOWNLOAD | (src & CSVC_INUSE);
      }
      // The working mark is taken over only from a record that is itself in use.
      if (has(src, CSVC_F_WORK) && has(src, CSVC_INUSE)) slot.bits |= CSVC_F_WORK;
      return 0;
    }
    if (free_slot != nullptr) {
      std::memcpy(free_slot, record, sizeof *record);
      return 0;
    }
    // The next pass finds a free slot among the ten new zeroed ones.
    if (qvcsvc_table_ctl(CSVC_TABLE_GROW, table, 10) != 0) return 3;
  }
}

}  // extern "C"

namespace hostdir {

// Entries that are not live, or whose type is neither self nor in `order`, are dropped. A result
// of 1 can also mean that nothing was merged, and then the table has been emptied.
int32_t reorder(HostTable* table, const int32_t (&order)[CSVC_TYPE_COUNT]) {
  if (table == nullptr || table->slot_count == 0) return 1;
  HostTable local;
  if (qvcsvc_table_ctl(CSVC_TABLE_INIT, &local, table->slot_count) != 0) return 1;
  bool merged = false;
  bool failed = false;
  // Merges every live entry of `type` that has all of `flags` (0: any).
  auto take = [&](uint32_t type, uint32_t flags) {
    for (uint32_t i = 0; i < table->slot_count && !failed; ++i) {
      const HostRecord& r = table->slots[i];
      if (!is_live(r) || type_of(r) != type || (r.bits & flags) != flags) continue;
      if (qvcsvc_table_merge(&local, &r) != 0) {
        failed = true;
      } else {
        merged = true;
      }
    }
  };
  take(CSVC_TYPE_SELF, CSVC_F_WORK);
  take(CSVC_TYPE_SELF, CSVC_F_USR);
  // Entries taken by an earlier pass come up again here, but merging them only folds them into
  // their copy, so the earlier place stands.
  take(CSVC_TYPE_SELF, 0);
  // Working hosts of all listed types come before the rest: order 3, 2 gives working 3, working 2,
  // other 3, other 2.
  for (int32_t t : order) {
    if (t != 0 && t != static_cast<int32_t>(CSVC_TYPE_SELF)) take(static_cast<uint32_t>(t), CSVC_F_WORK);
  }
  for (int32_t t : order) {
    if (t != 0 && t != static_cast<int32_t>(CSVC_TYPE_SELF)) take(static_cast<uint32_t>(t), 0);
  }
  // The local table cannot grow (one entry at most per old slot), so its
  // storage replaces the old one under the same slot count.
  if (failed || local.slot_count != table->slot_count) {
    qvcsvc_table_ctl(CSVC_TABLE_FREE, &local, 0);
    return 1;
  }
  std::free(table->slots);
  table->slots = local.slots;
  return merged ? 0 : 1;
}

}  // namespace hostdir
