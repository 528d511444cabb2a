/*
 * Reads copies of filed users, messages, guild fields and members out of the process-wide maps,
 * and changes a filed guild's members and emojis in place through with_filed_guild, under that
 * guild's write lock. Member edits go through change_filed_member: it builds the new record from
 * the filed one and files it only when its fields differ. It hands what was replaced back to the
 * caller, so that record is destroyed after the lock is gone. strip_role scans a shared copy of
 * the members first, then re-checks each holder in batches under the lock.
 */
#include "registry/changes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnwick {

std::optional<UserRecord> filed_user(std::uint64_t id) {
  const auto guard = user_map().get(id);
  if (!guard) return std::nullopt;
  return guard.value();
}

std::optional<MessageRecord> filed_message(std::uint64_t id) {
  const auto guard = message_map().get(id);
  if (!guard) return std::nullopt;
  return guard.value();
}

std::optional<GuildRecord> filed_guild_fields(std::uint64_t id) {
  const auto guard = guild_map().get(id);
  if (!guard) return std::nullopt;
  return guard.value().fields_copy();
}

std::optional<MemberRecord> filed_member(std::uint64_t guild_id, std::uint64_t user_id) {
  const auto guild = guild_map().get(guild_id);
  if (!guild) return std::nullopt;
  // The pointer is only valid while the guild guard is held, so the member is copied out before
  // the guard goes.
  const MemberRecord* m = guild.value().extra().filed_member(user_id);
  if (m == nullptr) return std::nullopt;
  return *m;
}

bool guild_is_filed(std::uint64_t id) { return static_cast<bool>(guild_map().get(id)); }

std::optional<CowMap<MemberRecord>> filed_members(std::uint64_t guild_id) {
  const auto guild = guild_map().get(guild_id);
  if (!guild) return std::nullopt;
  // The shard's read lock excludes every writer of a filed guild's members.
  return CowMap<MemberRecord>(guild.value().extra().members, WritersExcluded{});
}

namespace {

constexpr std::size_t kRoles = field_index<MemberDesc>("roles");

// A member's or an emoji's roles.
template <class Rec>
bool has_role(const Rec& m, std::uint64_t role_id) {
  // A linear scan of the record's u64 "roles" list; it works for any record type whose Description
  // has a "roles" field, such as members and emojis.
  const VarView roles = m.var(field_index<typename Rec::Description>("roles"));
  for (std::size_t i = 0; i < roles.u64_count(); ++i) {
    if (roles.u64_at(i) == role_id) return true;
  }
  return false;
}

template <class Rec>
Rec without_role(const Rec& m, std::uint64_t role_id) {
  // Rebuilds the roles list with every entry except role_id, so repeated copies of role_id are all
  // dropped.
  return m.with_var(field_index<typename Rec::Description>("roles"), [&](BlobBuilder& b, VarView roles) {
    for (std::size_t k = 0; k < roles.u64_count(); ++k) {
      if (roles.u64_at(k) != role_id) b.append_u64(roles.u64_at(k));
    }
  });
}

MemberRecord with_changes(const MemberRecord& m, const MemberChanges& c) {
  constexpr std::size_t kNick = field_index<MemberDesc>("nick"), kDeaf = field_index<MemberDesc>("deaf"),
                        kMute = field_index<MemberDesc>("mute"),
                        kTimeout = field_index<MemberDesc>("communication_disabled_until");
  Scalars<MemberDesc> sc = m.scalars();
  if (c.deaf) sc.store(kDeaf, static_cast<std::uint8_t>(*c.deaf));
  if (c.mute) sc.store(kMute, static_cast<std::uint8_t>(*c.mute));
  // Field k's change, if it is one the changes name (none: kept).
  const auto change = [&](std::size_t k) {
    // The outer optional empty means the changes do not name the field (kept); the inner one empty
    // means the field is cleared.
    return k == kNick ? &c.nick : k == kTimeout ? &c.communication_disabled_until : nullptr;
  };
  for (const std::size_t k : {kNick, kTimeout}) {
    // For a named text field, the presence bit follows the inner value: a nick changed to none
    // clears the bit, and a timeout set to text sets it.
    if (const auto& text = *change(k)) sc.set_present(k, text->has_value());
  }
  return m.rebuilt(sc, [&](std::size_t k, BlobBuilder& b, VarView) {
    const auto* text = change(k);
    // Fields the changes do not name return false here.
    if (text == nullptr || !*text) return false;
    // A cleared field returns true with nothing appended.
    if (**text) b.append((**text)->data(), (**text)->size());
    return true;
  });
}

// The member filed in guild_id for user_id replaced by change(member),
// unless that is the same (nothing to change); false when none is filed.
// What it replaced goes to `displaced` when given.
template <class Change>
bool change_filed_member(std::uint64_t guild_id, std::uint64_t user_id, std::optional<MemberRecord>* displaced,
                         Change&& change) {
  bool found = false;
  std::optional<MemberRecord> dropped, changed;  // destroyed after the lock
  // Without a caller's slot, the displaced member lands in `dropped` and is destroyed after the
  // lock with the rest.
  std::optional<MemberRecord>& out = displaced != nullptr ? *displaced : dropped;
  with_filed_guild(guild_id, [&](GuildCollections& c) {
    const MemberRecord* m = c.filed_member(user_id);
    if (m == nullptr) return;
    found = true;
    // When the change leaves the fields as they were, `changed` is simply discarded and `out`
    // stays empty.
    changed.emplace(change(*m));
    // Already so (its member update came first, or the change undoes itself).
    if (!changed->same_fields(*m)) out = c.put(std::move(*changed));
  });
  return found;
}

}  // namespace

bool change_member(std::uint64_t guild_id, std::uint64_t user_id, const MemberChanges& changes,
                   std::optional<MemberRecord>* displaced) {
  return change_filed_member(guild_id, user_id, displaced,
                             [&](const MemberRecord& m) { return with_changes(m, changes); });
}

std::size_t strip_role(std::uint64_t guild_id, CowMap<MemberRecord>& share, std::uint64_t role_id) {
  std::vector<std::uint64_t> holders;
  CowMap<MemberRecord>::Cursor at;
  std::uint64_t user_id;
  // Collects holder ids from the share without the guild lock, so the batches below only touch
  // members that had the role.
  while (const MemberRecord* m = share.next(at, WritersExcluded{}, &user_id)) {
    if (has_role(*m, role_id)) holders.push_back(user_id);
  }
  share.reset();
  std::size_t stripped = 0;
  // Each batch takes the write lock once. For example, 150 holders with kMemberBatch 64 give
  // batches of 64, 64 and 22.
  for (std::size_t from = 0; from < holders.size(); from += kMemberBatch) {
    const std::size_t to = std::min(from + kMemberBatch, holders.size());
    std::array<std::optional<MemberRecord>, kMemberBatch> displaced;  // destroyed after the lock
    const bool filed = with_filed_guild(guild_id, [&](GuildCollections& c) {
      for (std::size_t i = from; i < to; ++i) {
        const MemberRecord* m = c.filed_member(holders[i]);
        if (m == nullptr || !has_role(*m, role_id)) continue;  // changed meanwhile
        displaced[i - from] = c.put(without_role(*m, role_id));
        ++stripped;
      }
    });
    // The guild was removed meanwhile: the remaining batches are skipped, and the count covers
    // only members already stripped.
    if (!filed) break;
  }
  return stripped;
}

std::size_t strip_emoji_role(std::uint64_t guild_id, std::uint64_t role_id) {
  std::vector<std::optional<EmojiRecord>> displaced;  // destroyed after the lock
  with_filed_guild(guild_id, [&](GuildCollections& c) {
    std::vector<EmojiRecord> stripped;
    CowMap<EmojiRecord>::Cursor at;
    while (const EmojiRecord* e = c.emojis.next(at, WritersExcluded{})) {
      if (has_role(*e, role_id)) stripped.push_back(without_role(*e, role_id));
    }
    displaced.reserve(stripped.size());  // nothing destroyed here if that fails
    for (EmojiRecord& e : stripped) displaced.push_back(c.put(std::move(e)));
  });
  // Each put pushes one entry, so the size counts every emoji rewritten.
  return displaced.size();
}

bool change_roles(std::uint64_t guild_id, std::uint64_t user_id, std::span<const std::uint64_t> added,
                  std::span<const std::uint64_t> removed, std::optional<MemberRecord>* displaced) {
  const auto in = [](std::span<const std::uint64_t> ids, std::uint64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  return change_filed_member(guild_id, user_id, displaced, [&](const MemberRecord& m) {
    // Existing roles keep their order minus `removed`, then each added role not yet kept and not
    // removed is appended; removal wins. For example, roles [1,2,3] with added [4,2] and removed
    // [3,4] give [1,2].
    return m.with_var(kRoles, [&](BlobBuilder& b, VarView roles) {
      std::vector<std::uint64_t> kept;
      for (std::size_t k = 0; k < roles.u64_count(); ++k) {
        if (!in(removed, roles.u64_at(k))) kept.push_back(roles.u64_at(k));
      }
      for (const std::uint64_t r : added) {
        if (!in(removed, r) && !in(kept, r)) kept.push_back(r);
      }
      for (const std::uint64_t r : kept) b.append_u64(r);
    });
  });
}

}  // namespace tarnwick
