// The host's balanced trees, the sweep, and the extensions "zqeavl",
// "zqeaa" and "zqefmt" with bound formats.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data_test.h"
#include "frame/host_objects.h"
#include "host/host_extensions.h"
#include "qum/data/values.h"

using namespace qum::data;

namespace {

// Checks ordered containers, formatting and a matrix sweep against expectations worked out
// separately: a std::set or std::map for the trees, literal text for the formats, fractions solved
// by hand for the sweep. The extension tests share one path: load gives a HostObject, which is
// cast to the extension's own type, and its ops table makes the tree, array or formatter under
// test. What was made is given back before the extension object itself. Tree nodes live in the
// test's own vectors and are linked in place, so a vector must not be resized while its tree is in
// use.
class TreeExtTest : public data_test::DataTest {
 protected:
  // The length passed on counts char16_t units without the terminator. The caller checks for null
  // and releases the object.
  HostObject *load(const char16_t *name) {
    size_t n = 0;
    while (name[n]) ++n;
    return kernel_load_extension(host_kernel, name, (int32_t)n, 0);
  }
};

// A node of host_tree_insert: three words, then a key of 6 bytes at 24.
struct Node {
  void *w[3];
  char key[6];
};

// Height in nodes, 0 for an empty tree. balanced is only ever cleared, so the caller must set it
// to true first.
int height(Node *n, bool &balanced) {
  if (!n) return 0;
  int l = height(static_cast<Node *>(n->w[0]), balanced), r = height(static_cast<Node *>(n->w[1]), balanced);
  if (std::abs(l - r) > 1) balanced = false;
  return 1 + std::max(l, r);
}

TEST_F(TreeExtTest, HostTreeKeepsOneNodePerKeyAndListsThemInOrder) {
  std::mt19937 gen(11);
  std::vector<Node> nodes(3000);
  std::set<std::string> keys;
  void *root = nullptr;
  for (Node &n : nodes) {
    // Five digits and the terminator fill the 6 key bytes exactly. 3000 draws from 1500 values
    // make repeated keys certain.
    std::snprintf(n.key, sizeof n.key, "%05u", (unsigned)(gen() % 1500));
    bool fresh = keys.insert(std::string(n.key, 6)).second;
    void *got = host_tree_insert(&root, &n, 6, offsetof(Node, key));
    if (fresh) {
      EXPECT_EQ(got, &n);
    } else {
      ASSERT_NE(got, &n);
      EXPECT_EQ(std::memcmp(static_cast<Node *>(got)->key, n.key, 6), 0);
    }
  }
  bool balanced = true;
  height(static_cast<Node *>(root), balanced);
  EXPECT_TRUE(balanced);
  // The list reuses w[0] as its next link, so the height check, which reads w[0] and w[1] as
  // children, has to come before this call.
  host_tree_to_list(&root);
  std::vector<std::string> listed;
  for (Node *n = static_cast<Node *>(root); n; n = static_cast<Node *>(n->w[0])) listed.emplace_back(n->key, 6);
  EXPECT_EQ(listed, std::vector<std::string>(keys.begin(), keys.end()));
}

// A node of a "zqeavl" tree: two words, then the key.
struct AvlNode {
  void *w[2];
  union {
    double d;
    int32_t t[2];
    char b[4];
  } key;
};

TEST_F(TreeExtTest, AvlExtensionTreesOfEachKeyKind) {
  HostObject *obj = load(u"zqeavl");
  ASSERT_NE(obj, nullptr);
  auto *ext = reinterpret_cast<AvlExtension *>(obj);
  // Two key parts are refused for a double key; the same description with one part is accepted
  // below.
  AvlKeyDescription bad{2, 16, AVL_KEY_DOUBLE, 1};
  EXPECT_EQ(ext->ops->create_tree(ext, &bad), nullptr);
  struct Kind {
    AvlKeyDescription key;
  } kinds[] = {{{1, 16, AVL_KEY_DOUBLE, 1}}, {{2, 16, AVL_KEY_INT32, 1}}, {{4, 16, AVL_KEY_BYTES, 1}}};
  for (const Kind &k : kinds) {
    AvlTree *t = ext->ops->create_tree(ext, &k.key);
    ASSERT_NE(t, nullptr);
    std::vector<AvlNode> nodes(400);
    std::mt19937 gen(5);
    std::map<std::vector<int64_t>, int> distinct;  // the expected order, independently
    for (size_t i = 0; i < nodes.size(); ++i) {
      AvlNode &n = nodes[i];
      std::vector<int64_t> order;
      if (k.key.key_kind == AVL_KEY_DOUBLE) {
        // r runs from -10 to 49. Negative values become missing: -3 % 2 is -1, so odd ones take
        // the standard code and even ones the underscore, which sorts first. Numbers follow, with
        // r = 4 giving -2, so negative keys are ordered too.
        int r = (int)(gen() % 60) - 10;
        n.key.d = r < 0 ? missing_value(r % 2 ? MISSING_CODE_STD : MISSING_CODE_UNDERSCORE) : r * 0.25 - 3;
        order = {r < 0 ? (r % 2 ? 1 : 0) : 2, r < 0 ? 0 : r};
      } else if (k.key.key_kind == AVL_KEY_INT32) {
        n.key.t[0] = (int32_t)(gen() % 7) - 3;
        n.key.t[1] = (int32_t)(gen() % 9) - 4;
        order = {n.key.t[0], n.key.t[1]};
      } else {
        for (char &c : n.key.b) c = (char)('a' + gen() % 3);
        order = {n.key.b[0], n.key.b[1], n.key.b[2], n.key.b[3]};
      }
      // emplace keeps the first index stored for a key, which is the node that insert must return
      // for a later duplicate.
      bool fresh = distinct.emplace(order, (int)i).second;
      void *got = t->ops->insert(t, &t->root, &n);
      if (fresh) {
        EXPECT_EQ(got, &n);
      } else {
        EXPECT_EQ(got, &nodes[(size_t)distinct[order]]);
      }
    }
    std::vector<void *> walked;
    for (void *p = t->ops->first(t, &t->root); p; p = t->ops->next(t, p)) walked.push_back(p);
    std::vector<void *> want;
    for (auto &e : distinct) want.push_back(&nodes[(size_t)e.second]);
    EXPECT_EQ(walked, want) << "kind " << k.key.key_kind;
    for (auto &e : distinct) {
      AvlNode &n = nodes[(size_t)e.second];
      EXPECT_EQ(t->ops->find(t, &n.key), &n);
    }
    AvlNode absent{};
    absent.key.d = 1e9;
    // The union shares its bytes, so this replaces the first four bytes of the double. On a
    // little-endian machine the key stays near 1e9, beyond the largest double key of 9.25; as
    // integers it starts with 99, outside -3 to 3; as bytes it holds zeros, which no key of
    // letters has.
    absent.key.t[0] = 99;
    EXPECT_EQ(t->ops->find(t, &absent.key), nullptr);
    EXPECT_EQ(t->attached, nullptr);
    t->ops->destroy(t);
  }
  EXPECT_EQ(host_release_object(obj), 0);
}

TEST_F(TreeExtTest, AssociativeArrayAddsFindsAndReplaces) {
  HostObject *obj = load(u"zqeaa");
  ASSERT_NE(obj, nullptr);
  auto *ext = reinterpret_cast<AssocExtension *>(obj);
  AssocParams p{4, 8, 12, 2, 5, 0, 0};
  AssocArray *a = ext->ops->create(ext, &p);
  ASSERT_NE(a, nullptr);
  for (int32_t i = 0; i < 10000; ++i) {
    char key[12];
    // Seven digits and the terminator make the 8 key bytes, so the lookups below count the
    // terminator in their length.
    std::snprintf(key, sizeof key, "%07d", i);
    ASSERT_EQ(a->ops->add(a, &i, key, 8), 0);
  }
  EXPECT_EQ(a->count, 10000);
  int32_t replaced = -5;
  ASSERT_EQ(a->ops->add(a, &replaced, "0000042", 8), 0);
  EXPECT_EQ(a->count, 10000);
  void *v = nullptr;
  ASSERT_EQ(a->ops->find(a, "0000042", 8, &v), 0);
  EXPECT_EQ(*static_cast<int32_t *>(v), -5);
  ASSERT_EQ(a->ops->find(a, "0009999", 8, &v), 0);
  EXPECT_EQ(*static_cast<int32_t *>(v), 9999);
  EXPECT_EQ(a->ops->find(a, "abcdefg", 8, &v), HOSTST_NV_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
  EXPECT_NE(a->ops->find(a, "0000042", 7, &v), 0) << "a key of another length";
  a->ops->release(a);
  host_release_object(obj);
}

TEST_F(TreeExtTest, FormatterAndBoundFormatsFormatLikeTheReader) {
  write("f.csv", "x,y,s\n3.14159,12,abc\n");
  write("f.meta.json", R"({"variables": {"x": {"format": "8.2"}}})");
  HostDataSet *ds = open("f");
  ASSERT_NE(ds, nullptr);
  HostObject *obj = load(u"zqefmt");
  ASSERT_NE(obj, nullptr);
  auto *ext = reinterpret_cast<FormatExtension *>(obj);
  Formatter *fmt = ext->ops->make_formatter(ext);
  ASSERT_NE(fmt, nullptr);
  EXPECT_EQ(fmt->ops->set_encoding(fmt, host_session_encoding(nullptr)), 0);
  std::string out(16, '#');
  // Binding comes before run, which reads bound_format and binding_id from each descriptor.
  for (int32_t var = 1; var <= 3; ++var) ASSERT_EQ(host_bind_formats(nullptr, 20, ds, 70, var, 1, 0, obj), 0);
  VarDescriptor *dx, *dy, *ds_;
  host_get_var_descriptor(ds, 1, &dx);
  host_get_var_descriptor(ds, 2, &dy);
  host_get_var_descriptor(ds, 3, &ds_);
  auto run = [&](VarDescriptor *d, const void *in, int32_t in_len, int32_t width) {
    auto *b = static_cast<BoundFormat *>(d->bound_format);
    EXPECT_NE(d->binding_id, 0);
    EXPECT_EQ(b->output_kind, FORMAT_TEXT_8BIT);
    b->input = in;
    b->input_length = in_len;
    b->output = out.data();
    b->output_capacity = (int32_t)out.size();
    b->width = width;
    EXPECT_EQ(b->format(b, 0), 0);
    return std::string(out.data(), (size_t)b->output_length);
  };
  double x = 2.5, y = 1234.5678;
  EXPECT_EQ(run(dx, &x, 8, 8), "    2.50");
  // y has no format in the sidecar, so its 9 characters are shown in full and right-aligned: 3
  // blanks at width 12, 7 at width 16.
  EXPECT_EQ(run(dy, &y, 8, 12), "   1234.5678");
  EXPECT_EQ(run(dy, &y, 8, 16), "       1234.5678");
  EXPECT_EQ(run(ds_, "hello", 5, 7), "hello  ");
  EXPECT_EQ(static_cast<BoundFormat *>(dx->bound_format)->width, 8);
  auto *b = static_cast<BoundFormat *>(dx->bound_format);
  b->output = nullptr;
  EXPECT_NE(b->format(b, 0), 0);
  EXPECT_EQ(b->output_length, 0);
  EXPECT_EQ(object_release(b->attached), 0);
  EXPECT_EQ(host_release_format(nullptr, dx->binding_id, nullptr, dx), 0);
  EXPECT_EQ(object_release(&fmt->object), 0);
  host_release_object(obj);
}

// Reads a symmetric matrix stored as its lower triangle by rows; (1, 2) is swapped to (2, 1), at
// index 2 * 3 / 2 + 1 = 4.
double packed(const std::vector<double> &a, int i, int j) {
  if (i < j) std::swap(i, j);
  return a[(size_t)(i * (i + 1) / 2 + j)];
}

TEST_F(TreeExtTest, SweepGivesInverseCoefficientsAndResidual) {
  // X'X = [[4,2],[2,3]], X'y = [1,2], y'y = 5.  By hand: (X'X)^-1 = [[3,-2],[-2,4]] / 8,
  // b = (X'X)^-1 X'y = [-1/8, 3/4], residual = 5 - X'y . b = 29/8.
  std::vector<double> a = {4, 2, 3, 1, 2, 5};
  char status[3] = {'0', '0', '0'};
  double work[3];
  // Only the two X rows are pivots. Row 2 carries y, so it ends with the coefficients and the
  // residual while its status stays '0'. The inverse comes out with its sign reversed.
  for (int k = 0; k < 2; ++k) host_sweep_pivot(a.data(), k, 3, status, work, 1e-12);
  EXPECT_EQ(std::string(status, 3), "110");
  EXPECT_DOUBLE_EQ(packed(a, 0, 0), -3.0 / 8);
  EXPECT_DOUBLE_EQ(packed(a, 1, 0), 2.0 / 8);
  EXPECT_DOUBLE_EQ(packed(a, 1, 1), -4.0 / 8);
  EXPECT_DOUBLE_EQ(packed(a, 2, 0), -1.0 / 8);
  EXPECT_DOUBLE_EQ(packed(a, 2, 1), 3.0 / 4);
  EXPECT_DOUBLE_EQ(packed(a, 2, 2), 29.0 / 8);
  // A singular pivot is left alone.
  std::vector<double> s = {1, 1, 1};
  char st[2] = {'0', '0'};
  host_sweep_pivot(s.data(), 0, 2, st, work, 1e-9);
  std::vector<double> after0 = s;
  // After the first sweep the second pivot is 1 - 1 * 1 / 1 = 0, below the tolerance of 1e-9, so
  // neither matrix nor status may change.
  host_sweep_pivot(s.data(), 1, 2, st, work, 1e-9);
  EXPECT_EQ(std::string(st, 2), "10");
  EXPECT_EQ(s, after0);
}

}  // namespace
