"""The fault cases, by what breaks: the peers, the files, the children the agent starts, and the
system under it. Importing a module registers its cases with harness.case."""

from harness import CASES
from . import peers, files, children, system, tls, clock, security  # noqa: F401

ALL_CASES = CASES
