"""Taylor linearization (docs/language.md: VARMETHOD=TAYLOR, the default).

A statistic g of totals has the linearized value of a unit
  z_u = sum over keys of dg/dT(key) times the unit's sum of w q_key,
and with POSTSTRATA each post-stratum s's rows take the post-stratified
weight a = w C_s / N_s and their quantity about its post-stratum's mean,
  a (q - T_s(key) / N_s),
which for a mean is the docs' a (e (y - ybar) - M_s) / W.  The variance is
  sum over strata h of (1 - f_h) n_h / (n_h - 1) sum over the units j of h
  of (z_hj - zbar_h)^2,
over the units the statistic counts (n_h of them; a stratum of one unit adds
nothing), and a covariance the same with the products of two statistics'
centred values.  Everything here is exact: the centring is that of rational
numbers.
"""
from fractions import Fraction


def unit_values(q, weighting, grad, presence=("ALL", None), centre=True):
    """unit -> z_u for the coefficients grad (key -> dg/dT(key)) at the full
    sample's weighting; with POSTSTRATA each post-stratum's values are
    centred on their mean over the rows of `presence` (those with the
    statistic's variable, or every row), unless centre is False (the
    post-stratified weights taken as fixed weights: NOADJQ)"""
    z = {}
    controls = weighting.controls
    for key, c in grad.items():
        if c == 0:
            continue
        sums = q.unit_sums(key)
        if controls is None:
            for u, cell in sums.items():
                z[u] = z.get(u, 0) + c * sum(cell.values())
        else:
            by_ps = weighting.raw(key)
            n_ps = weighting.ps_weight
            all_sums = q.unit_sums(presence)
            n_pres = weighting.raw(presence)
            for u in set(sums) | set(all_sums):
                cell = sums.get(u, {})
                acell = all_sums.get(u, {})
                t = Fraction(0)
                for s in set(cell) | set(acell):
                    f = controls[s] / n_ps[s]
                    if centre and acell.get(s, 0):
                        t += f * (cell.get(s, 0) - by_ps[s] / n_pres[s] * acell[s])
                    else:
                        t += f * cell.get(s, 0)
                z[u] = z.get(u, 0) + c * t
    return z


def covariance(design, z1, z2, units):
    """the Taylor covariance of two statistics with unit values z1, z2 over
    the counted units"""
    total = Fraction(0)
    for h in design.strata:
        us = [u for u in design.units_of[h] if u in units]
        n = len(us)
        if n < 2:
            continue
        s1 = sum((z1.get(u, 0) for u in us), Fraction(0))
        s2 = sum((z2.get(u, 0) for u in us), Fraction(0))
        s12 = sum((z1.get(u, 0) * z2.get(u, 0) for u in us), Fraction(0))
        total += (1 - design.f[h]) * Fraction(n, n - 1) * (s12 - s1 * s2 / n)
    return total


def df(design, units):
    """units with data minus the strata that hold them (at least one)"""
    strata = {design.unit_stratum[u] for u in units}
    return len(units) - max(1, len(strata) if design.has_strata else 0)
