// Memory that runs out anywhere in the design-coding library: the
// levelization or the result ends with a result that says so and the step's
// end code, never with a crash or a half-built design that passes for complete.
#include "levlib_test.h"

namespace levlib_test {
namespace {

// Repeats one levelization under a growing allocation budget, first uncoded and then coded, until
// it has got through three times or the budget reaches its cap. The request mixes nested classes,
// a spline, a collection and a lookup, so the failing allocation can land in different parts of
// the work. A run builds its request without a limit, sets the budget, levelizes and reads the
// rows, then lifts the budget before the outcome is judged complete or failed.
class Memory : public LevTest {};

TEST_F(Memory, OutOfMemoryAnywhere) {
  std::string text = "s,p,x,id,t,y\n";
  for (int i = 0; i < 60; ++i)
    text += std::to_string(i % 4) + ",P" + std::to_string(i % 3) + "," + std::to_string(i) + ",k" +
            std::to_string(i % 5) + "," + std::to_string(i / 5) + "," + std::to_string(i % 7) + "\n";
  write("m.csv", text);
  for (bool coded : {false, true}) {
    int completed = 0, failed = 0;
    for (int budget = 0; budget < 4000 && completed < 3; budget += 5) {
      // A new step for each budget: the checks below read the step's end code, and a code left by
      // a failed run would make the next one look failed too.
      rt().end_step();
      rt().begin_step("TEST");
      HostDataSet *ds = open("m");
      ASSERT_NE(ds, nullptr);
      Request req(ds);
      req.flags = coded ? DESIGN_CODED : 0;
      int32_t s = req.add_class("s"), p = req.add_class("p");
      req.add_class("id");
      req.add_class("t");
      for (auto &c : req.classes) c.cprefix = c.lprefix = -1;
      req.classes[0].param = PARAM_OEFF;
      int32_t x = req.add_continuous("x");
      req.responses = {var(ds, "y")};
      auto *knots = req.take<KnotSpec>(1);
      knots->bspline = 1;
      knots->method = KNOT_PERCENTILES;
      knots->percentile_mode = 2;
      knots->knot_count = 2;
      knots->degree = 2;
      knots->lower_bound = knots->upper_bound = missing_std();
      ConstructedTerm spline = zeroed<ConstructedTerm>();
      spline.type = TERM_SPLINE;
      spline.name = "S";
      spline.name_length = 1;
      spline.continuous_member_count = 1;
      spline.continuous_members = req.take<int32_t>(1);
      spline.continuous_members[0] = x;
      spline.variable_count = 1;
      spline.needs_sorted_values = 1;
      spline.knots = knots;
      ConstructedTerm coll = zeroed<ConstructedTerm>();
      coll.type = TERM_COLLECTION;
      coll.name = "C";
      coll.name_length = 1;
      coll.class_member_count = 2;
      coll.class_members = req.take<int32_t>(2);
      coll.class_members[0] = s;
      coll.class_members[1] = p;
      auto *lookup = req.take<LookupSpec>(1);
      lookup->key_count = 1;
      lookup->key_vars = req.take<int32_t>(1);
      // Class indices follow the order of add_class: 2 is id and 3, the position below, is t. Row
      // i has id i % 5 and t i / 5, so no pair occurs twice; row 7 has k2 and 1.
      lookup->key_vars[0] = 2;
      lookup->value_var = s;
      lookup->position_var = 3;
      lookup->lag = 1;
      ConstructedTerm lk = zeroed<ConstructedTerm>();
      lk.type = TERM_LOOKUP;
      lk.name = lk.label = "L";
      lk.name_length = lk.label_length = 1;
      lk.lookup = lookup;
      req.terms = {spline, coll, lk};
      req.add_effect({});
      req.add_effect({s}, {p});
      req.add_effect({}, {}, {}, {0});
      req.add_effect({p}, {}, {}, {1});
      req.add_effect({}, {}, {}, {2});
      Levelizer *lev = req.build();
      auto **keyed = req.take<LookupSpec *>(1);
      keyed[0] = lookup;
      lev->design->keyed_lookups = keyed;
      lev->design->keyed_lookup_count = 1;
      // Set only now, so that the budget is spent on the levelization, the cached matrix and the
      // row pass, not on building the request.
      rt().fail_allocations_after(budget);
      int32_t rc = levelize_design(lev);
      double *X = nullptr;
      if (rc == LEVELIZE_OK) {
        X = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
        std::vector<double> row((size_t)lev->design->column_count + 1);
        lev->rewind(lev);
        while (lev->next_row(lev))
          if (read_design_row(lev, nullptr, nullptr, nullptr) == 0)
            compute_design_row(lev, nullptr, nullptr, row.data());
      }
      rt().fail_allocations_after(-1);
      // The row pass hands back no status here, so an allocation that fails in it shows only in
      // the end code.
      if (rc == LEVELIZE_OK && X && host_procedure_end_code() == 0) {
        ++completed;
        DesignSpec *d = lev->design;
        ASSERT_NE(d->column_names, nullptr) << budget;
        for (int32_t c = 0; c < d->column_count; ++c) EXPECT_NE(d->column_names[c], nullptr) << budget;
        EXPECT_EQ(std::string(d->column_names[0]), "Intercept");
        EXPECT_GT(lev->rows_used, 0) << budget;
      } else {
        ++failed;
        EXPECT_GE(host_procedure_end_code(), 1012) << coded << " " << budget << " " << rc;
      }
    }
    // Both outcomes must occur; without these counts the loop would also pass if the budget never
    // took effect.
    EXPECT_GT(completed, 0) << coded;
    EXPECT_GT(failed, 10) << coded;
  }
}

}  // namespace
}  // namespace levlib_test
