"""`python -m tarnel_dent_marks`: the store tool, as the `tarnel-dent-marks` command."""

import sys

from tarnel_dent_marks.tool import main

sys.exit(main())
