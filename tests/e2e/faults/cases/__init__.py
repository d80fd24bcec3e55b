"""The fault cases, by what breaks: the peers, the files, the children the agent starts, the
system under it, and the documents themselves. Importing a module registers its cases with
harness.case."""

from harness import CASES
from . import peers, files, children, system, tls, clock, security, documents  # noqa: F401

ALL_CASES = CASES
