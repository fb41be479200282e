"""The Hadamard matrices of BRR (docs/language.md "Replication methods and
their options"): the order R is the smallest multiple of 4 at or above the
larger of REPS= and the strata plus one for which a matrix is built, and
replicate r takes row r of it, normalised so that its first column is +1,
stratum h (in the strata's order) column h.

The oracle builds the matrices itself: Sylvester's for the powers of 2,
Paley's first construction where R - 1 is a prime, his second where R/2 - 1
is a prime and R is 4 more than a multiple of 8, and a multiple of 8 of
neither kind as the Kronecker product of Sylvester's matrix with the
matrix of R halved until it is no longer a multiple of 8.  Orders of other
constructions are refused.
"""
from program import Unsupported


def _is_prime(n):
    if n < 2:
        return False
    k = 2
    while k * k <= n:
        if n % k == 0:
            return False
        k += 1
    return True


def _sylvester(n):
    return [[-1 if bin(i & j).count("1") % 2 else 1 for j in range(n)] for i in range(n)]


def _chi(q):
    squares = {(z * z) % q for z in range(1, q)}
    return [0] + [1 if x in squares else -1 for x in range(1, q)]


def _paley_i(m):
    """[[1, -1...], [1, Q + I]] with Q[a][b] = chi(a - b), q = m - 1"""
    q = m - 1
    chi = _chi(q)
    rows = [[1] + [-1] * q]
    for a in range(q):
        rows.append([1] + [1 if a == b else chi[(a - b) % q] for b in range(q)])
    return rows


def _paley_ii(m):
    """blocks of 2 x 2 from the symmetric conference matrix of q = m/2 - 1"""
    q = m // 2 - 1
    chi = _chi(q)
    B = {"00": [[1, 1], [1, -1]], "0j": [[1, 1], [-1, 1]], "i0": [[1, -1], [1, 1]],
         "ii": [[1, -1], [-1, -1]]}
    rows = [[0] * m for _ in range(m)]
    for i in range(q + 1):
        for j in range(q + 1):
            if i == 0 and j == 0:
                b = B["00"]
            elif i == 0:
                b = B["0j"]
            elif j == 0:
                b = B["i0"]
            elif i == j:
                b = B["ii"]
            else:
                c = chi[(j - i) % q]
                b = [[c, c], [c, -c]]
            for e in range(2):
                for f in range(2):
                    rows[2 * i + e][2 * j + f] = b[e][f]
    return rows


def _base(n):
    """the matrix of an order with a construction of its own, or None"""
    if n in (1, 2) or (n & (n - 1)) == 0:
        return _sylvester(n)
    if _is_prime(n - 1):
        return _paley_i(n)
    if n % 8 == 4 and _is_prime(n // 2 - 1):
        return _paley_ii(n)
    return None


def matrix(n):
    """the normalised Hadamard matrix of order n (first column +1), or None
    where the oracle has no construction"""
    H = _base(n)
    if H is None and n % 8 == 0:
        m = n
        while m % 8 == 0:
            m //= 2
        B = _base(m)
        if B is not None:
            k = n // m
            S = _sylvester(k)
            H = [[S[i // m][u] * B[i % m][j] for u in range(k) for j in range(m)] for i in range(n)]
    if H is None:
        return None
    return [row if row[0] == 1 else [-x for x in row] for row in H]


def data_set_rows(data_dir, name, strata):
    """the rows of a HADAMARD= data set: the signs (the integer parts, 1 or
    -1) of its first `strata` numeric variables in their order"""
    from dataset import DataSet, find_data_set
    ds = DataSet(find_data_set(data_dir, name))
    cols = []
    for v in ds.names:
        if len(cols) == strata:
            break
        if not ds.is_numeric(v):
            raise Unsupported("a character variable in a HADAMARD= data set")
        cols.append(ds.column(v))
    if len(cols) < strata:
        raise Unsupported("a HADAMARD= data set of fewer columns than the strata")
    rows = []
    for i in range(ds.nrows):
        row = []
        for c in cols:
            x = c[i]
            t = None if x is None else int(x)  # truncated toward 0
            if t not in (1, -1):
                raise Unsupported("a HADAMARD= entry other than 1 or -1")
            row.append(t)
        rows.append(row)
    return rows


def order(reps, strata):
    """the replicates of BRR: the smallest order at or above the larger of
    REPS= and the strata plus one that is a multiple of 4 with a matrix"""
    n = max(reps or 0, strata + 1)
    while n % 4:
        n += 1
    if matrix(n) is None:
        raise Unsupported("BRR of a Hadamard order the oracle does not build (%d)" % n)
    return n
