"""Degrees of freedom (docs/language.md "Degrees of freedom of a DOMAIN
level", "Degrees of freedom of 0", DOMAIN option DFADJ, the method option
DFADJ, "Replication methods and their options").

A column is named by the key of its rows with data (totals.py): ("W", None,
var) for a continuous variable, ("WC", None, var) for a categorical one,
("RW", None, num, den) for a ratio's pair.

Taylor linearization:
  - the whole sample: the units (PSUs, rows without CLUSTER) with data less
    the strata that hold them (with NOMCAR every unit and stratum);
  - a DOMAIN level: the whole sample's, whatever units the level holds;
  - with the DOMAIN option DFADJ: those units less only the strata that hold
    a row of the level with data (for a ratio, a row with both variables);
  - a level of an effect that holds a STRATA variable: the strata whose
    values the level has (it lies within them) count alone: their units
    with data less those of them that hold such units.
The replication methods keep their own (replication.py); the method option
DFADJ gives a variable its own before the replicates it lacks are taken
off: for the jackknife and the bootstrap the whole sample's Taylor ones
(without NOMCAR, which they ignore), for BRR the strata with data.
"""


def _units_with_data(E, key):
    """the units of the whole sample with a row of the column (every unit
    with NOMCAR)"""
    if E.step.nomcar and E.taylor:
        return set(E.d.all_units)
    return E.q.count_units(key)


def _count(E, units, strata):
    """units less strata, at least one stratum subtracted without STRATA"""
    if not E.d.has_strata:
        return len(units) - 1 if units else None
    return len(units) - len(strata) if units else None


def whole_sample(E, key, nomcar=None):
    units = _units_with_data(E, key) if nomcar is None else \
        (set(E.d.all_units) if nomcar else E.q.count_units(key))
    return _count(E, units, {E.d.unit_stratum[u] for u in units})


def strata_members(E, effect):
    """the positions in an effect of its STRATA variables"""
    strata = [v.upper() for v in E.step.strata]
    return [k for k, v in enumerate(effect) if v.upper() in strata]


def level_strata(E, dom):
    """the strata a level of an effect of STRATA variables lies within: those
    whose values of the STRATA variables the effect holds are the level's"""
    effect, level = dom
    pos = {v.upper(): k for k, v in enumerate(E.step.strata)}
    want = {pos[effect[k].upper()]: level[k] for k in strata_members(E, effect)}
    return {h for h in E.d.strata if all(h[j] == x for j, x in want.items())}


def taylor_level(E, key, dom, dfadj):
    """the Taylor degrees of freedom of a column within a DOMAIN level"""
    if dom is None:
        return whole_sample(E, key)
    d, q = E.d, E.q
    if strata_members(E, dom[0]) and d.has_strata:
        inside = level_strata(E, dom)
        units = {u for u in _units_with_data(E, key) if d.unit_stratum[u] in inside}
        return _count(E, units, {d.unit_stratum[u] for u in units})
    if dfadj:
        units = _units_with_data(E, key)
        lev = q.present((key[0], dom) + key[2:])
        strata = {d.stratum[k] for k, v in enumerate(lev) if v}
        if not units:
            return None
        return len(units) - (len(strata) if d.has_strata else 1)
    return whole_sample(E, key)


def method_dfadj(E, key):
    """the degrees of freedom the method option DFADJ gives a column of the
    replication methods (None: the method's own)"""
    if E.taylor or not E.step.method_flag("DFADJ") or E.d.repw_vars:
        return None
    if key[0] == "RW":
        return None  # ratios keep the design's
    if E.step.method == "BRR":
        return len({E.d.unit_stratum[u] for u in E.q.count_units(key)})
    return whole_sample(E, key, nomcar=False)
