// The object that carries the tests' precompiled header (support/pch.h).
