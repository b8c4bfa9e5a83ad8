"""Multiscale vesselness."""
def vesselness(): pass
