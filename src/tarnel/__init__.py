"""Machine-vision inspection toolkit."""
