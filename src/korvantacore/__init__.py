"""korvantacore: the core package of the Korvanta platform."""
