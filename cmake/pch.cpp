// Anchor for the precompiled header shared by every library target.
