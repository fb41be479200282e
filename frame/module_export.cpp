// The shared library libdorvquil.so: the whole module (dorvquil_core) linked
// as one image; its exports are mcn_main, zqvercn1 and dorvquil_load_entry.
