/*
 * Feeds the decoder hand-written Protobuf bytes and checks either the values it reads or its exact
 * error text. An error carries a trail of Message.field entries, innermost first, followed by a
 * description, all after a fixed prefix. The tests pin that text for wrong wire types, invalid
 * UTF-8, truncated input, lengths that run past their record, bad varints and keys, stray
 * end-group tags, and a nesting budget of 100 levels. Further cases show that unnamed enum numbers
 * are kept, unlisted fields of every wire type are skipped, presence of optional and message
 * fields, that repeated fields append while singular ones merge, map entry handling, and that
 * encoding a decoded value reads back equal, including values read from pseudo-random bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/hex.hpp"
#include "wire/codec.hpp"
#include "wire/field_table.hpp"
#include "wire/messages.hpp"

namespace orbo::wire {
namespace {

using testing::from_hex;

// The error text of reading `hex` as T, or "ok".
template <class T>
std::string outcome(std::string_view hex) {
    auto result = decode<T>(from_hex(hex));
    // display() gives the full text, including the prefix and the trail, and that whole text is
    // what the cases compare against.
    return result ? "ok" : result.error().display();
}

// Reads `hex` as T in cases that must succeed. A failure is reported through EXPECT_TRUE with its
// error text, and a default T is returned so that the caller's own checks still run.
template <class T>
T decoded(std::string_view hex) {
    auto result = decode<T>(from_hex(hex));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return result ? *result : T{};
}

// Concatenates `piece` `times` times; the tests use it to build deeply nested group openers and
// closers as spaced hex.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The trail names only declared fields that were being read. A failure in a top-level key, in an
// unlisted field being skipped, or inside a group adds no entry of its own, which is why several
// cases show a bare description.
TEST(Decode, ErrorTexts) {
    struct Case {
        const char* name;
        // Held as a function so that each read runs inside the SCOPED_TRACE of its own case.
        std::function<std::string()> read;
        std::string expected;
    };
    // Every error text starts with this prefix, so the cases list only what follows it.
    const std::string prefix = "failed to decode Protobuf message: ";
    using namespace deployment::v1;
    using namespace space::v1;
    // A key splits into field number = key >> 3 and wire type = key & 7. 0A is field 1
    // length-delimited, 1A is field 3 length-delimited, 0E and 17 carry wire types 6 and 7, which
    // do not exist, and 00 and 02 have field number 0. 13 and 14 start and end a group on field 2,
    // while 1C ends one on field 3. The varint 80 80 80 80 10 is 16 << 28 = 4294967296, one past
    // the 32-bit key range.
    const Case cases[] = {
        {"enum arriving length-delimited inside a listing",
         [] { return outcome<ListDeploymentsResponse>("0A 02 1A 00"); },
         "Deployment.deployment_type: ListDeploymentsResponse.deployments: "
         "invalid wire type: LengthDelimited (expected Varint)"},
        {"invalid UTF-8 in a space's name", [] { return outcome<ListSpacesResponse>("0A 03 12 01 FF"); },
         "Space.name: ListSpacesResponse.spaces: invalid string value: data is not UTF-8 encoded"},
        {"three-level trail", [] { return outcome<GetSpaceResponse>("0A 04 22 02 0A 00"); },
         "Timestamp.seconds: Space.created_at: GetSpaceResponse.space: "
         "invalid wire type: LengthDelimited (expected Varint)"},
        {"message field arriving as varint", [] { return outcome<GetSpaceResponse>("08 01"); },
         "GetSpaceResponse.space: invalid wire type: Varint (expected LengthDelimited)"},
        {"string arriving as fixed32", [] { return outcome<auth::v1::GetAgentAuthTokenResponse>("0D 00 00 00 00"); },
         "GetAgentAuthTokenResponse.auth_token: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"string arriving as start group", [] { return outcome<auth::v1::GetAgentAuthTokenResponse>("0B 0C"); },
         "GetAgentAuthTokenResponse.auth_token: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"string arriving as end group", [] { return outcome<auth::v1::GetAgentAuthTokenResponse>("0C"); },
         "GetAgentAuthTokenResponse.auth_token: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"int64 arriving as fixed64", [] { return outcome<google::protobuf::Timestamp>("09 00 00 00 00 00 00 00 00"); },
         "Timestamp.seconds: invalid wire type: SixtyFourBit (expected Varint)"},
        {"job status arriving length-delimited", [] { return outcome<job::v1::CreateJobResponse>("0A 02 2A 00"); },
         "Job.status: CreateJobResponse.job: invalid wire type: LengthDelimited (expected Varint)"},
        {"map arriving as varint", [] { return outcome<orbopackage::v1::CreatePackageResponse>("0A 02 30 01"); },
         "Package.pip_dependencies: CreatePackageResponse.package: "
         "invalid wire type: Varint (expected LengthDelimited)"},
        {"invalid UTF-8 in a map key",
         [] { return outcome<orbopackage::v1::CreatePackageResponse>("0A 05 32 03 0A 01 FF"); },
         "Package.pip_dependencies: CreatePackageResponse.package: invalid string value: data is not UTF-8 encoded"},
        {"map value arriving as varint",
         [] { return outcome<environment::v1::CreateEnvironmentResponse>("0A 04 22 02 10 01"); },
         "Environment.environment_variables: CreateEnvironmentResponse.environment: "
         "invalid wire type: Varint (expected LengthDelimited)"},
        {"string longer than the input", [] { return outcome<auth::v1::GetAgentAuthTokenResponse>("0A 05 61"); },
         "GetAgentAuthTokenResponse.auth_token: buffer underflow"},
        {"record longer than the input", [] { return outcome<ListSpacesResponse>("0A 05 12 01 61"); },
         "ListSpacesResponse.spaces: buffer underflow"},
        {"record's last field runs past the record", [] { return outcome<ListSpacesResponse>("0A 02 12 03 61 62 63"); },
         "ListSpacesResponse.spaces: delimited length exceeded"},
        {"time's last field runs past the time", [] { return outcome<GetSpaceResponse>("0A 04 22 01 08 96 01"); },
         "Space.created_at: GetSpaceResponse.space: delimited length exceeded"},
        {"map entry runs past its length",
         [] { return outcome<orbopackage::v1::CreatePackageResponse>("0A 05 32 01 0A 02 61 62"); },
         "Package.pip_dependencies: CreatePackageResponse.package: delimited length exceeded"},
        {"varint value cut off", [] { return outcome<ListDeploymentsResponse>("0A 01 18"); },
         "Deployment.deployment_type: ListDeploymentsResponse.deployments: invalid varint"},
        {"varint longer than ten bytes",
         [] { return outcome<common::v1::Deployment>("18 FF FF FF FF FF FF FF FF FF FF 01"); },
         "Deployment.deployment_type: invalid varint"},
        {"ten-byte varint beyond 64 bits",
         [] { return outcome<google::protobuf::Timestamp>("08 FF FF FF FF FF FF FF FF FF 02"); },
         "Timestamp.seconds: invalid varint"},
        {"key cut off", [] { return outcome<GetSpaceResponse>("FF"); }, "invalid varint"},
        {"length cut off", [] { return outcome<GetSpaceResponse>("0A"); }, "GetSpaceResponse.space: invalid varint"},
        {"key above 32 bits", [] { return outcome<GetSpaceResponse>("80 80 80 80 10"); },
         "invalid key value: 4294967296"},
        {"wire type 6", [] { return outcome<GetSpaceResponse>("0E"); }, "invalid wire type value: 6"},
        {"wire type 7 of an unlisted field", [] { return outcome<GetSpaceResponse>("17"); },
         "invalid wire type value: 7"},
        {"field number 0", [] { return outcome<GetSpaceResponse>("00"); }, "invalid tag value: 0"},
        {"field number 0, length-delimited", [] { return outcome<GetSpaceResponse>("02 00"); }, "invalid tag value: 0"},
        {"end group without a group", [] { return outcome<GetSpaceResponse>("14"); }, "unexpected end group tag"},
        {"group closed by another field's end", [] { return outcome<GetSpaceResponse>("13 1C"); },
         "unexpected end group tag"},
        {"group never closed", [] { return outcome<GetSpaceResponse>("13 08 01"); }, "invalid varint"},
        {"unlisted fixed64 cut off", [] { return outcome<GetSpaceResponse>("11 00 00"); }, "buffer underflow"},
        {"unlisted fixed32 cut off", [] { return outcome<GetSpaceResponse>("15 00"); }, "buffer underflow"},
        {"unlisted bytes cut off", [] { return outcome<GetSpaceResponse>("12 02 00"); }, "buffer underflow"},
        {"failure while skipping inside a record adds the outer entry only",
         [] { return outcome<ListSpacesResponse>("0A 03 4A 05 00"); }, "ListSpacesResponse.spaces: buffer underflow"},
        {"malformed content of the empty reply", [] { return outcome<DeleteDeploymentResponse>("0A 05"); },
         "buffer underflow"},
        {"101 nested groups", [] { return outcome<GetSpaceResponse>(repeat("13 ", 101) + repeat("14 ", 101)); },
         "recursion limit reached"},
        {"100 nested groups inside a record",
         [] {
             // 4B opens and 4C closes a group on unlisted field 9. The record's length varint C8
             // 01 is therefore 0x48 + 1 × 128 = 200 bytes. The record takes one level itself, so
             // 100 groups inside it make 101.
             const std::string groups = repeat("4B ", 100) + repeat("4C ", 100);
             return outcome<ListSpacesResponse>("0A C8 01 " + groups);
         },
         "ListSpacesResponse.spaces: recursion limit reached"},
        {"101 nested groups, the innermost holding a varint",
         [] { return outcome<GetSpaceResponse>(repeat("13 ", 101) + "08 01 " + repeat("14 ", 101)); },
         "recursion limit reached"},
    };
    for (const auto& c : cases) {
        // A failure names the case, because the read happens inside this trace.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(), prefix + c.expected);
    }
}

// Records and groups share one budget: 100 groups at the top level read, but a record takes a
// level of its own, so only 99 groups fit inside one.
TEST(Decode, NestingWithinTheBudgetReads) {
    // A plain field inside the innermost group takes no level of its own.
    struct Case {
        const char* name;
        std::function<std::string()> read;
    };
    using namespace space::v1;
    // In the record cases the length is C6 01 = 0x46 + 128 = 198, which is 99 × 2 group bytes, or
    // C8 01 = 200 once the two bytes of 08 01 are added.
    const Case cases[] = {
        {"100 nested groups", [] { return outcome<GetSpaceResponse>(repeat("13 ", 100) + repeat("14 ", 100)); }},
        {"100 nested groups, the innermost holding a varint",
         [] { return outcome<GetSpaceResponse>(repeat("13 ", 100) + "08 01 " + repeat("14 ", 100)); }},
        {"100 nested groups, the innermost holding bytes",
         [] { return outcome<GetSpaceResponse>(repeat("13 ", 100) + "0A 01 61 " + repeat("14 ", 100)); }},
        {"99 nested groups inside a record",
         [] { return outcome<ListSpacesResponse>("0A C6 01 " + repeat("4B ", 99) + repeat("4C ", 99)); }},
        {"99 nested groups inside a record, the innermost holding a varint",
         [] { return outcome<ListSpacesResponse>("0A C8 01 " + repeat("4B ", 99) + "08 01 " + repeat("4C ", 99)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(), "ok");
    }
}

}  // namespace

// A record that holds records of its own kind, so that nesting can reach the
// budget; the control plane's replies never nest that deep.
namespace {
struct Chain {
    // Field 1: each element is a nested Chain, read as a length-delimited record, so wrapping
    // repeatedly builds arbitrary depth.
    std::vector<Chain> inner;
    // Field 2, a plain varint: the innermost record can hold it without using a level.
    std::int32_t value = 0;
};
}  // namespace

// Gives Chain a descriptor so that the generic merge_message can read it; its field numbers 1 and
// 2 match the keys that chain_outcome and the cases write.
template <>
struct detail::Describe<Chain> {
    static const detail::MessageDescriptor& get() {
        // Static storage, so the reference returned by get() stays valid for every caller.
        static constexpr detail::FieldDescriptor k_fields[] = {detail::field<&Chain::inner>(1, "inner"),
                                                               detail::field<&Chain::value>(2, "value")};
        static constexpr detail::MessageDescriptor k_descriptor{"Chain", k_fields};
        return k_descriptor;
    }
};

namespace {

// `depth` records, each the only field of the one around it, the innermost
// holding `innermost_hex`; read as a Chain. The error text, or "ok".
std::string chain_outcome(int depth, std::string_view innermost_hex) {
    // Builds the input from the inside out: each pass wraps the current bytes as field 1 with a
    // length prefix, so after `depth` passes the outermost record comes first.
    std::string bytes = from_hex(innermost_hex);
    for (int i = 0; i < depth; ++i) {
        std::string record;
        detail::put_delimited(1, bytes, record);
        bytes = std::move(record);
    }
    Chain chain;
    detail::Reader reader(bytes);
    // Reads through the descriptor with merge_message; the error it returns displays with the same
    // prefix that decode's errors carry.
    auto step = detail::merge_message(detail::Describe<Chain>::get(), &chain, reader);
    return step ? "ok" : step.error().display();
}

// Each nested record and each group uses one level out of 100, while listed or unlisted varint and
// bytes fields use none. Every record that fails adds one Chain.inner entry to the trail.
TEST(Decode, NestedRecordsAtTheBudget) {
    struct Case {
        const char* name;
        int depth;
        std::string_view innermost;
        std::string expected;
    };
    const std::string prefix = "failed to decode Protobuf message: ";
    // 10 07 sets field 2 to 7, 48 01 is an unlisted varint on field 9, 4A 01 61 is unlisted bytes
    // on field 9, and 4B … 4C is a group on field 9.
    const Case cases[] = {
        {"100 records", 100, "", "ok"},
        {"100 records, the innermost holding a listed varint", 100, "10 07", "ok"},
        {"100 records, the innermost holding an unlisted varint", 100, "48 01", "ok"},
        {"100 records, the innermost holding unlisted bytes", 100, "4A 01 61", "ok"},
        {"99 records, the innermost holding a group with a varint", 99, "4B 08 01 4C", "ok"},
        {"101 records", 101, "", prefix + repeat("Chain.inner: ", 101) + "recursion limit reached"},
        {"100 records, the innermost holding a group", 100, "4B 4C",
         prefix + repeat("Chain.inner: ", 100) + "recursion limit reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chain_outcome(c.depth, c.innermost), c.expected);
    }
}

// trail holds {message, field} pairs innermost first, description holds the text without prefix or
// trail, and to_error() carries the same message as display().
TEST(Decode, TrailEntriesInnermostFirst) {
    auto result = decode<space::v1::GetSpaceResponse>(from_hex("0A 04 22 02 0A 00"));
    ASSERT_FALSE(result);
    const std::vector<DecodeError::TrailEntry> expected = {
        {"Timestamp", "seconds"}, {"Space", "created_at"}, {"GetSpaceResponse", "space"}};
    EXPECT_EQ(result.error().trail, expected);
    EXPECT_EQ(result.error().description, "invalid wire type: LengthDelimited (expected Varint)");
    EXPECT_EQ(result.error().to_error().message(), result.error().display());
}

TEST(Decode, EnumerationsKeepUnnamedNumbers) {
    // 18 09 sets deployment_type (field 3) to 9 and 38 07 sets status (field 7) to 7; neither is a
    // named value, and both are kept as numbers.
    auto d = decoded<common::v1::Deployment>("18 09 38 07");
    EXPECT_EQ(static_cast<int>(d.deployment_type), 9);
    EXPECT_EQ(static_cast<int>(d.status), 7);
    // int32 takes the low 32 bits; a negative value arrives sign-extended.
    auto job = decoded<job::v1::Job>("28 FF FF FF FF FF FF FF FF FF 01 30 80 80 80 80 10");
    // The ten-byte all-ones varint is 2^64 − 1, whose low 32 bits read as −1.
    EXPECT_EQ(static_cast<int>(job.status), -1);
    // 80 80 80 80 10 is 2^32, whose low 32 bits are all zero.
    EXPECT_EQ(static_cast<int>(job.execution_location), 0);
    // seconds is 64-bit, so the same ten bytes read directly as −1, and 10 7F sets nanos to 127.
    auto t = decoded<google::protobuf::Timestamp>("08 FF FF FF FF FF FF FF FF FF 01 10 7F");
    EXPECT_EQ(t.seconds, -1);
    EXPECT_EQ(t.nanos, 127);
}

TEST(Decode, UnlistedFieldsOfEveryWireTypeAreSkipped) {
    // Field 9 as varint, fixed64, bytes, a group holding a field, fixed32; then the name.
    auto space = decoded<common::v1::Space>(
        "48 96 01 49 01 02 03 04 05 06 07 08 4A 02 AA BB 4B 08 01 4C 4D 01 02 03 04 12 01 6E");
    // Only 12 01 6E, field 2 holding "n", is a listed field; everything before it is skipped,
    // including the varint inside the group.
    EXPECT_EQ(space, common::v1::Space{.name = "n"});
    // This reply has no fields, so field 1 and field 2 are both skipped.
    EXPECT_EQ(decoded<deployment::v1::DeleteDeploymentResponse>("0A 03 61 62 63 10 01"),
              deployment::v1::DeleteDeploymentResponse{});
}

TEST(Decode, PresenceKinds) {
    using common::v1::Deployment;
    // clerk_org_id is an optional string: when absent it reads as nullopt, and when present and
    // empty (32 00, field 6) it reads as an engaged empty string.
    EXPECT_EQ(decoded<Deployment>("").clerk_org_id, std::nullopt);
    EXPECT_EQ(decoded<Deployment>("32 00").clerk_org_id, std::optional<std::string>(""));
    EXPECT_EQ(decoded<Deployment>("2A 00"), decoded<Deployment>(""));  // plain: empty reads as absent
    EXPECT_EQ(decoded<orbopackage::v1::Package>("52 00").clerk_org_id, std::optional<std::string>(""));
    EXPECT_EQ(decoded<deployment::v1::GetDeploymentResponse>("").deployment, std::nullopt);
    // A present but empty message field reads as a default Deployment, not as nullopt.
    EXPECT_EQ(decoded<deployment::v1::GetDeploymentResponse>("0A 00").deployment, Deployment{});
    EXPECT_TRUE(decoded<space::v1::ListSpacesResponse>("").spaces.empty());
    auto job = decoded<job::v1::Job>("42 00");
    EXPECT_EQ(job.error, std::optional<std::string>(""));
    // An empty element of a repeated message field still appends one default element.
    EXPECT_EQ(decoded<artifact::v1::GetArtifactUploadUrlsResponse>("0A 02 0A 00").upload_urls,
              std::vector<artifact::v1::UploadUrl>{{}});
}

TEST(Decode, RepeatedFieldsAppendAndSingularFieldsMerge) {
    // Each occurrence of field 1 appends one element, in input order.
    auto list = decoded<space::v1::ListSpacesResponse>("0A 03 12 01 61 0A 03 12 01 62");
    ASSERT_EQ(list.spaces.size(), 2u);
    EXPECT_EQ(list.spaces[0].name, "a");
    EXPECT_EQ(list.spaces[1].name, "b");

    // The second `space` replaces the name and adds the creator; the id stays.
    auto got = decoded<space::v1::GetSpaceResponse>(
        "0A 06 0A 01 69 12 01 61 "
        "0A 06 12 01 62 3A 01 63");
    ASSERT_TRUE(got.space);
    EXPECT_EQ(got.space->space_id, "i");
    EXPECT_EQ(got.space->name, "b");
    EXPECT_EQ(got.space->creator_name, "c");

    // Times merge field by field too.
    auto merged = decoded<space::v1::GetSpaceResponse>("0A 04 22 02 08 05 0A 04 22 02 10 07");
    // 08 05 sets seconds in the first copy and 10 07 sets nanos in the second; merging keeps both,
    // which gives {5, 7}.
    EXPECT_EQ(merged.space->created_at, (Timestamp{5, 7}));

    // A later string replaces an earlier one; repeated strings append, empty ones included.
    auto job = decoded<job::v1::Job>("0A 01 61 0A 01 62 3A 01 78 3A 00 3A 01 79");
    EXPECT_EQ(job.id, "b");
    EXPECT_EQ(job.input_params, (std::vector<std::string>{"x", "", "y"}));
}

TEST(Decode, MapEntries) {
    // Entries: {a: 1}, key only, value only, {a: 2} again (replaces), an unlisted field 3.
    auto env = decoded<common::v1::Environment>(
        "22 06 0A 01 61 12 01 31 "
        "22 03 0A 01 62 "
        "22 03 12 01 33 "
        "22 06 12 01 32 0A 01 61 "
        "22 05 0A 01 7A 18 01 "
        "22 00");
    // A key-only entry reads with value "" and a value-only entry with key "". An entry written
    // value first (12 01 32 0A 01 61) still pairs a with 2. The unlisted field 3 in 22 05 0A 01 7A
    // 18 01 is skipped, which leaves {z, ""}.
    const StringMap expected = {{"", ""}, {"a", "2"}, {"b", ""}, {"z", ""}};
    // The value-only entry ("", "3") is replaced by the empty entry at the end.
    EXPECT_EQ(env.environment_variables, expected);
}

TEST(Decode, BytesAreNotCheckedForUtf8) {
    // FF is not valid UTF-8, yet a bytes field accepts it, whereas a string field fails on the
    // same byte in ErrorTexts.
    auto chunk = decoded<orbopackage::v1::UploadPackageDataRequest>("0A 01 70 12 02 FF 00");
    EXPECT_EQ(chunk.data, std::string("\xFF\x00", 2));
}

// Round trips values that test presence: a negative unnamed enum, empty repeated elements, an
// engaged empty optional, a present all-zero time and negative seconds.
TEST(Decode, WhatWeWriteReadsBack) {
    job::v1::Job job;
    job.id = "j";
    job.status = job::v1::JobStatus::Running;
    job.execution_location = static_cast<job::v1::ExecutionLocation>(-5);
    job.input_params = {"", "a"};
    job.error = "";
    job.start_time = Timestamp{-1, 5};
    // A default Timestamp that is set must still be present after encoding and reading back.
    job.created_at = Timestamp{};
    job.environment_id = "e";
    EXPECT_EQ(decode<job::v1::Job>(encode(job)), job);

    common::v1::Environment env;
    // An empty key or an empty value is left out of its encoded entry, yet the entry must still
    // read back whole.
    env.environment_variables = {{"k", ""}, {"", "v"}};
    env.python_requirements = {""};
    env.updated_at = Timestamp{1, 2};
    EXPECT_EQ(decode<common::v1::Environment>(encode(env)), env);
}

}  // namespace
}  // namespace orbo::wire

namespace orbo::wire {
namespace {

// Arbitrary bytes either read or fail with a text; what reads writes back to
// bytes that read as the same value.
template <class T>
void read_noise(std::uint32_t seed) {
    std::uint32_t state = seed;
    auto next = [&state] {
        // A linear congruential step, seeded per call so every run sees the same bytes; state >>
        // 24 keeps the top eight bits, so each draw is 0 to 255.
        state = state * 1'664'525u + 1'013'904'223u;
        return state >> 24;
    };
    // Bias towards bytes that make valid keys so that nested records get read.
    const unsigned char common[] = {0x0A, 0x12, 0x1A, 0x22, 0x08, 0x10, 0x28, 0x02, 0x01, 0x00, 0x80, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        // Inputs of 0 to 23 bytes.
        const auto length = next() % 24;
        for (std::uint32_t i = 0; i < length; ++i) {
            const auto r = next();
            // Odd draws pick from `common`; even draws use the raw byte.
            bytes += static_cast<char>(r % 2 ? common[r % sizeof common] : r);
        }
        auto read = decode<T>(bytes);
        // Failing is allowed, but it must come with a non-empty description.
        if (!read) {
            EXPECT_FALSE(read.error().description.empty());
            continue;
        }
        // The input is shown in hex on a mismatch, so the failing bytes can be read from the
        // output.
        EXPECT_EQ(decode<T>(encode(*read)), *read) << testing::to_hex(bytes);
    }
}

// Each response type gets its own seed, so each sees a different byte stream.
TEST(Decode, ArbitraryBytes) {
    read_noise<space::v1::ListSpacesResponse>(1);
    read_noise<deployment::v1::ListDeploymentsResponse>(2);
    read_noise<orbopackage::v1::CreatePackageResponse>(3);
    read_noise<job::v1::CreateJobResponse>(4);
    read_noise<environment::v1::CreateEnvironmentResponse>(5);
    read_noise<artifact::v1::GetArtifactUploadUrlsResponse>(6);
}

}  // namespace
}  // namespace orbo::wire
