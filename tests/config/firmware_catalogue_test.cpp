/*
 * Checks how version texts are ordered, how a model's firmware catalogue is cut down to what fits
 * a device's hardware, and how a discovery text is turned into a model name. The catalogue tests
 * load a device table into a Repository, pass a device record to firmware_for and look at which
 * releases and files remain. The record's "model" selects the table entry, and its components'
 * "hw" values are tested against each file's "hw_constraint". sorted_versions then lists the
 * remaining releases, newest first.
 */
#include "config/firmware_catalogue.hpp"
#include "config/repository.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(CompareVersions, Order)
{
    // Runs of digits compare by value, so 1.10 is above 1.9 because 10 > 9. With equal values the
    // longer run is higher: "01" is above "1" but still below "2". The 30-digit row has numbers
    // too large for a 64-bit integer. The end of the text ranks above "-" and below other
    // characters, which puts 1.0-beta under 1.0 and 1.0a over it.
    const struct {
        std::string a;
        std::string b;
        int expected;
    } cases[] = {
        {"1.10", "1.9", 1},
        {"1.0-beta3", "1.0", -1},
        {"1.0-beta3", "1.0.1", -1},
        {"1.0a", "1.0", 1},
        {"01", "1", 1},
        {"01", "2", -1},
        {"00", "0", 1},
        {"000", "0000", -1},
        {"1.2.3", "1.2.3", 0},
        {"", "", 0},
        {"", "-rc", 1},
        {"", "1", -1},
        {"2", "a", -1},
        {"abc", "abd", -1},
        {"ab", "abc", -1},
        {"1.0-rc1", "1.0-rc2", -1},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        // "-" sorts below every other character, wherever it stands.
        {"1.0-beta", "1.0+b", -1},
        {"1.0+b", "1.0", 1},
        {"1.0-2", "1.0.2", -1},
        {"1.-", "1.", -1},
        {"1-a", "10", -1},
        {"1.0-rc", "1.0-", 1},
        {"1.0--x", "1.0-a", -1},
        {"1.0 b", "1.0-b", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Each row is run the other way round as well, so the table needs only one direction of a
        // pair.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(CompareVersions, IsAStrictWeakOrder)
{
    // Suffixes after the plain version that used to form a cycle (1.0-beta < 1.0 < 1.0+b < 1.0-beta), and
    // neighbours of every kind of run.
    const std::vector<std::string> versions = {
        "1.0-beta", "1.0", "1.0+b", "1.0 b", "1.0.1", "1.0-beta3", "1.0-", "1.0a", "1.0,1", "01.0",
        "1", "1-", "1+", "1.", "1.-", "1.+", "10", "1-a", "", "-", "+", "a", "1.0--x", "1.0-1", "1.00",
    };
    // Sorting depends on these properties: std::sort has undefined behaviour when its comparison
    // contains a cycle. The loops below try all triples, 25 * 25 * 25 = 15625 of them, so each
    // version added to the list makes the test noticeably longer.
    const auto less = [](const std::string& x, const std::string& y) { return compare_versions(x, y) < 0; };
    for (const auto& x : versions) {
        EXPECT_EQ(compare_versions(x, x), 0) << x;
        for (const auto& y : versions) {
            // Asks for exact negation and not just opposite signs, so both directions must return
            // the same magnitude.
            EXPECT_EQ(compare_versions(x, y), -compare_versions(y, x)) << x << " vs " << y;
            for (const auto& z : versions) {
                if (less(x, y) && less(y, z)) {
                    EXPECT_TRUE(less(x, z)) << x << " < " << y << " < " << z << " but not " << x << " < " << z;
                }
                // Incomparability (here: equality) is transitive too.
                if (!less(x, y) && !less(y, x) && !less(y, z) && !less(z, y)) {
                    EXPECT_TRUE(!less(x, z) && !less(z, x)) << x << " ~ " << y << " ~ " << z;
                }
            }
        }
    }

    // The former cycle, in the order it has now.
    const struct {
        std::string lower;
        std::string higher;
    } chain[] = {{"1.0-beta", "1.0"}, {"1.0", "1.0+b"}, {"1.0-beta", "1.0+b"}};
    for (const auto& c : chain)
        EXPECT_EQ(compare_versions(c.lower, c.higher), -1) << c.lower << " vs " << c.higher;
}

TEST(SortedVersions, PreReleaseIsNeverTheDefaultChoiceOverItsRelease)
{
    const json catalogue = {{"1.0-beta", json::object()}, {"1.0", json::object()}, {"1.0+b", json::object()},
                            {"0.9", json::object()}, {"1.0-rc1", json::object()}};
    // The order written above does not matter, since a json object keeps its keys sorted as text.
    // "+" ranks above the end of the text and "-" below it, hence 1.0+b, 1.0, then the
    // pre-releases, with rc1 over beta because "r" follows "b".
    EXPECT_EQ(sorted_versions(catalogue), (std::vector<std::string>{"1.0+b", "1.0", "1.0-rc1", "1.0-beta", "0.9"}));
}

TEST(SortedVersions, NewestFirst)
{
    const json catalogue = {{"1.9", json::object()}, {"1.10", json::object()}, {"1.0-beta3", json::object()}};
    EXPECT_EQ(sorted_versions(catalogue), (std::vector<std::string>{"1.10", "1.9", "1.0-beta3"}));
    // A null catalogue gives an empty list, so the null that firmware_for returns for an unknown
    // model can be passed on directly.
    EXPECT_TRUE(sorted_versions(nullptr).empty());
}

// A repository whose document is given directly (no includes to fetch).
class CatalogueTest : public ::testing::Test {
protected:
    Repository m_repository;

    // Replaces the whole document, so a test may call it again to start over with another table.
    // The client is needed only as an argument here, as these tables contain no "#include".
    void use_devices(const json& devices)
    {
        m_repository.load(std::make_shared<CurlClient>(), {{"devices", devices}}, 2);
    }

    // A null constraint leaves "hw_constraint" out altogether, which makes the file fit any
    // hardware.
    static json file(const std::string& name, const json& constraint)
    {
        json entry = {{"file", name}, {"md5", "0"}, {"version", "1"}, {"connection", "uart-fpgaflash"}};
        if (!constraint.is_null())
            entry["hw_constraint"] = constraint;
        return entry;
    }
};

TEST_F(CatalogueTest, HardwareConstraintFilter)
{
    // Both bounds are inclusive and may be numbers or text: hardware values 2 and "4" pass min
    // "0x2" and max "4". Missing or oddly shaped information never excludes a file; only a value
    // that was found and fails does. In the braces, a list made up of pairs that start with a
    // string becomes a json object, other lists become arrays, so {2, 5} is an array of two
    // revisions.
    const struct {
        const char* what;
        json constraint;
        json record;
        bool kept;
    } cases[] = {
        {"min passes", {{"fpga", {{"min", 2}}}}, {{"fpga", {{"hw", 3}}}}, true},
        {"min fails", {{"fpga", {{"min", 2}}}}, {{"fpga", {{"hw", 1}}}}, false},
        {"no component", {{"fpga", {{"min", 2}}}}, json::object(), true},
        {"component without hw", {{"fpga", {{"min", 2}}}}, {{"fpga", {{"fw", "1.0"}}}}, true},
        {"component not an object", {{"fpga", {{"min", 2}}}}, {{"fpga", 1}}, true},
        {"constraint not an object", {{"fpga", 2}}, {{"fpga", {{"hw", 1}}}}, true},
        {"every array value must pass", {{"fpga", {{"max", 4}}}}, {{"fpga", {{"hw", {2, 5}}}}}, false},
        {"array within bounds", {{"fpga", {{"min", "0x2"}, {"max", "4"}}}}, {{"fpga", {{"hw", {2, "4"}}}}}, true},
        {"object values", {{"fpga", {{"max", 4}}}}, {{"fpga", {{"hw", {{"a", 1}, {"b", 9}}}}}}, false},
        {"null hw has no values", {{"fpga", {{"max", 4}}}}, {{"fpga", {{"hw", nullptr}}}}, true},
        {"match text", {{"dante", {{"match", "bkn3"}}}}, {{"dante", {{"hw", "bkn3"}}}}, true},
        {"match other text", {{"dante", {{"match", "bkn3"}}}}, {{"dante", {{"hw", "ultimo"}}}}, false},
        {"number never matches text", {{"fpga", {{"match", 3}}}}, {{"fpga", {{"hw", "3"}}}}, false},
        {"integer matches float", {{"fpga", {{"match", 3}}}}, {{"fpga", {{"hw", 3.0}}}}, true},
        {"two keys, one fails", {{"fpga", {{"min", 1}}}, {"web", {{"match", 7}}}}, {{"fpga", {{"hw", 1}}}, {"web", {{"hw", 8}}}}, false},
    };
    for (const auto& c : cases) {
        // The release has one component with one file. If that file is filtered out, the component
        // and then the release disappear with it, so looking for "1.0" is enough to tell the
        // outcome.
        use_devices({{"X", {{"firmware", {{"1.0", {{"components", {{"fpga", {file("kept", c.constraint)}}}}}}}}}}});
        json record = c.record;
        record["model"] = "X";
        const json catalogue = m_repository.firmware_for(record);
        EXPECT_EQ(catalogue.contains("1.0"), c.kept) << c.what << ": " << catalogue.dump();
    }
}

TEST_F(CatalogueTest, EmptiedComponentsAndReleasesDisappear)
{
    // The record below reports revision 3, so each file with this maximum of 1 is removed. Release
    // 2.0 loses only its dante part, 1.0 loses both files and goes, 0.9 never had components and
    // goes, and 0.8 keeps its first and third file in their order.
    const json old_fpga = {{"fpga", {{"max", 1}}}};
    use_devices({{"X", {{"firmware", {
        {"2.0", {{"components", {{"fpga", {file("new", nullptr)}}, {"dante", {file("d-old", old_fpga)}}}}}},
        {"1.0", {{"components", {{"fpga", {file("old-a", old_fpga), file("old-b", old_fpga)}}}}}},
        {"0.9", json::object()},
        {"0.8", {{"components", {{"fpga", {file("kept", nullptr), file("gone", old_fpga), file("kept2", nullptr)}}}}}},
    }}}}});
    const json catalogue = m_repository.firmware_for({{"model", "X"}, {"fpga", {{"hw", 3}}}});

    EXPECT_EQ(sorted_versions(catalogue), (std::vector<std::string>{"2.0", "0.8"}));
    EXPECT_FALSE(catalogue["2.0"]["components"].contains("dante"));
    const json& files = catalogue["0.8"]["components"]["fpga"];
    // Stops the test on a wrong count, because files[1] must not be read from a shorter array.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["file"], "kept");
    EXPECT_EQ(files[1]["file"], "kept2");
}

// Files can only be tested against the hardware when a component lists them in an array. A component written
// as an object of files kept every file unfiltered, and the update programmed each of them: a board of
// revision 2 got the revision 3 image last. Such parts, and releases whose components are no object, are left
// out; the other releases stay on offer.
TEST_F(CatalogueTest, PartsInAnotherFormThanAListOfFilesAreLeftOut)
{
    // The two ranges do not overlap: for the revision 2 used below only rev2.bit fits, so exactly
    // one file may remain in release 2.0.
    const json rev2 = file("rev2.bit", {{"fpga", {{"max", 2}}}});
    const json rev3 = file("rev3.bit", {{"fpga", {{"min", 3}}}});
    use_devices({{"X", {{"firmware", {
        {"2.2", {{"components", {{"fpga", {{"rev2", rev2}, {"rev3", rev3}}}}}}},
        {"2.1", {{"components", "TBD"}}},
        {"2.0", {{"components", {{"fpga", {rev2, rev3}}, {"notes", "the new mixer"}}}}},
        {"1.9", nullptr},
    }}}}});
    const json catalogue = m_repository.firmware_for({{"model", "X"}, {"fpga", {{"hw", 2}}}});

    EXPECT_EQ(sorted_versions(catalogue), (std::vector<std::string>{"2.0"})) << catalogue.dump();
    EXPECT_EQ(catalogue["2.0"]["components"], json({{"fpga", {rev2}}}));
    // The override dialog asks for the keys of the releases that can be read, and is not stopped by the rest.
    EXPECT_EQ(m_repository.hw_constraint_keys("X"), (std::vector<std::string>{"fpga"}));
}

TEST_F(CatalogueTest, NoCatalogue)
{
    // This model exists but has no "firmware" member. Together with an empty and an unknown name
    // that makes three ways to have no catalogue, and each gives null rather than an exception.
    use_devices({{"X", {{"connections", json::array()}}}});
    EXPECT_TRUE(m_repository.firmware_for({{"model", ""}}).is_null());
    EXPECT_TRUE(m_repository.firmware_for({{"model", "Unknown"}}).is_null());
    EXPECT_TRUE(m_repository.firmware_for({{"model", "X"}}).is_null());
}

TEST_F(CatalogueTest, UnconvertibleBoundEndsFiltering)
{
    use_devices({{"X", {{"firmware", {{"1.0", {{"components", {{"fpga", {file("f", {{"fpga", {{"min", "two"}}}})}}}}}}}}}}});
    // A bound that is no number is not treated as a failed constraint: the conversion's exception
    // leaves firmware_for, and no catalogue is returned.
    EXPECT_THROW(m_repository.firmware_for({{"model", "X"}, {"fpga", {{"hw", 3}}}}), std::invalid_argument);
    use_devices({{"X", {{"firmware", {{"1.0", {{"components", {{"fpga", {file("f", {{"fpga", {{"min", 1}}}})}}}}}}}}}}});
    try {
        // The braces give [[1]]. The outer array is taken apart into its values, and the inner one
        // then reaches the integer conversion, which refuses it with the message checked below.
        m_repository.firmware_for({{"model", "X"}, {"fpga", {{"hw", {{1}}}}}});
        FAIL() << "a nested array as hardware value was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "json_utils::to<int>: unsupported JSON type");
    }
}

TEST_F(CatalogueTest, HwConstraintKeysSortedOnce)
{
    // The keys come from the constraints and not from the components holding the files: file "d"
    // is listed under fpga but constrains dante. Both names occur in two files and may be reported
    // only once.
    use_devices({{"X", {{"firmware", {
        {"2.0", {{"components", {{"fpga", {file("a", {{"fpga", {{"min", 1}}}}), file("b", nullptr)}},
                                 {"dante", {file("c", {{"dante", {{"match", "x"}}}, {"fpga", {{"max", 3}}}})}}}}}},
        {"1.0", {{"components", {{"fpga", {file("d", {{"dante", {{"match", "y"}}}})}}}}}},
    }}}}});
    EXPECT_EQ(m_repository.hw_constraint_keys("X"), (std::vector<std::string>{"dante", "fpga"}));
    EXPECT_TRUE(m_repository.hw_constraint_keys("Unknown").empty());
}

TEST_F(CatalogueTest, ModelForTxt)
{
    // The discovery connection stands second, behind one without "params", so the lookup has to go
    // past entries that do not concern it. The "model" text is a regular expression.
    auto device = [](const std::string& pattern) {
        return json{{"connections", {{{"id", "uart-cli"}}, {{"id", "net-discovery"}, {"params", {{"TXT", {{"model", pattern}}}}}}}}};
    };
    use_devices({{"B-model", device("RVT-.*")}, {"A-model", device("RVT-NET")}, {"C-model", {{"connections", json::array()}}}});
    // Device entries are tried in key order, and the pattern must match the whole text.
    EXPECT_EQ(m_repository.model_for_txt("RVT-NET"), "A-model");
    // RVT-SRC fails A-model's pattern and falls through to B-model's. RVT-NET fits both patterns,
    // and A-model wins by its key although it is written second. An empty result means that no
    // model was found.
    EXPECT_EQ(m_repository.model_for_txt("RVT-SRC"), "B-model");
    EXPECT_EQ(m_repository.model_for_txt("XRVT-NET"), "");
    EXPECT_EQ(m_repository.model_for_txt(""), "");
}

} // namespace
