import sys

from velorin.cli import main

sys.exit(main())
